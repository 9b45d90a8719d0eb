// Does nothing: its start-up time is what loading the shared libraries costs.
int main() { return 0; }
