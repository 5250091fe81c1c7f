// A stand-in for /bin/true and /bin/false where there are none (Windows): ends with the status it
// was built with, whatever its arguments.

int main() {
  return EXIT_STATUS;
}
