// "pair-browser": a phone signs a web browser in by approving the code the browser shows.

#include "client/browser_pairing.h"
#include "client/cli.h"

namespace client {

int pairBrowserCommand(cliContext& ctx, const std::string& code_text) {
  auto code = parseBrowserCode(code_text);
  if (!code) return ctx.fail(failureClass::kUsage, code.error());
  auto p = ctx.loadEnrolled();
  if (!p) return kExitProfile;
  auto c = ctx.openCaller(*p);
  if (!c) return kExitProfile;
  auto answer = pairBrowser(*c, *code);
  if (!answer) return ctx.failCall(answer.error());
  if (ctx.json()) {
    ctx.printJson(*answer);
  } else {
    ctx.say("Browser approved as \"" + code->label +
            "\" (or the next free number of that name); it signs in by itself within a few "
            "seconds and stays signed in for 7 days after its last use.");
  }
  return kExitOk;
}

}  // namespace client
