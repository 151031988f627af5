// An empty program, linked statically: the cost of one process start.
int
main()
{
	return 0;
}
