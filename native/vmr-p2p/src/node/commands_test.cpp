/*
 * Checks that dispatch_command turns a throwing handler into an error and goes on working. Each
 * case plugs its handler into sync_now, captures standard error around the call, and looks for one
 * expected message in the result, in make_reply's JSON and in the log. A second command on the
 * same context must then succeed.
 */
#include "node/commands.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vmr::p2p {
namespace {

// A method that throws answers its own command with one plain error message
// (and a log line); the commands after it are answered as usual.
TEST(Commands, AMethodThatThrowsGivesItsCommandAnError) {
  // The cases cover both catch branches: a runtime_error derives from std::exception, so its own
  // text ends the message, while a thrown int does not and gets the fixed text.
  struct Case {
    const char* name;
    MethodHandler handler;
    const char* message;
  };
  const Case cases[] = {
      {"a standard exception",
       [](const CommandContext&, const std::string&, const Json&) -> Result<Json> {
         throw std::runtime_error("the sync broke");
       },
       "`sync.now` ended on an internal fault: the sync broke"},
      {"anything else",
       [](const CommandContext&, const std::string&, const Json&) -> Result<Json> { throw 7; },
       "`sync.now` ended on an internal fault: not a standard exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto methods = std::make_shared<AreaMethods>();
    methods->sync_now = c.handler;
    methods->identity = [](const CommandContext&, const std::string& method, const Json&) -> Result<Json> {
      Json out = Json::object();
      out.set("method", method);
      return out;
    };
    // Only methods is filled, which is enough because both commands go straight to handlers that
    // ignore the context.
    CommandContext ctx;
    ctx.methods = methods;
    testing::internal::CaptureStderr();
    Result<Json> thrown = dispatch_command(ctx, "sync.now", Json::object());
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(thrown.ok());
    EXPECT_EQ(thrown.message(), c.message);
    EXPECT_EQ(to_json_text(make_reply(Json(1), thrown)), std::string(R"({"error":{"message":")") + c.message +
                                                              R"("},"id":1})");
    EXPECT_NE(logged.find(c.message), std::string::npos) << logged;

    Result<Json> next = dispatch_command(ctx, "identity.status", Json::object());
    ASSERT_TRUE(next.ok()) << next.message();
    EXPECT_EQ(to_json_text(*next), R"({"method":"identity.status"})");
  }
}

}  // namespace
}  // namespace vmr::p2p
