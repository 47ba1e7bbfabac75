// vellumtide-tray: the desktop app. The start-up (context thread, shell,
// set-up, loops) is assembled here as its modules land.
int main() { return 0; }
