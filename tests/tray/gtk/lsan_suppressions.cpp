// What the toolkit's libraries keep for the life of the process (type
// registrations, font caches, the display connection) is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libcairo.so\n"
         "leak:libpango\n"
         "leak:libdbusmenu\n"
         "leak:libayatana\n";
}
