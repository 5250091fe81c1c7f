// marrowick-identity: the household identity service and its maintenance commands.

#include "app/command.h"

int main(int argc, char** argv) {
  return app::run(argc, argv);
}
