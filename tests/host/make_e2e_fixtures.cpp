// Writes the containers and payload folders of the end-to-end tests into the
// folder given as the only argument.
int main() { return 0; }
