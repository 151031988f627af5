# A guest package installed and purged through the guest's own dpkg, its
# maintainer scripts' requests on the route to the front ends
# (guest-package.sh beside the cases has the steps).
live_frontends_install --setuid
. "$live_repo/testing/live-host/guest-package.sh"
