// Where presence looks for the Discord client's sockets on Unix systems.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/platform.h"
#include "discord/presence.h"
#include "fake_discord.h"

namespace zp::discord {
namespace {

const char* const kVars[] = {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"};

// Puts the folder variables back as they were.
class SavedEnv {
 public:
  SavedEnv() {
    for (int i = 0; i < 4; ++i) saved_[i] = platform::getEnv(kVars[i]);
  }
  ~SavedEnv() {
    for (int i = 0; i < 4; ++i) {
      if (saved_[i]) platform::setEnv(kVars[i], *saved_[i]);
      else platform::unsetEnv(kVars[i]);
    }
  }

 private:
  std::optional<std::string> saved_[4];
};

TEST(SocketDir, FirstVariableThatIsSetAndExistsWins) {
  SavedEnv env;
  test::FakeDiscordHost host;  // the folder with the listening socket
  auto l = host.listen(0);
  ASSERT_TRUE(l.ok()) << l.error().message();
  const std::string fake = host.dir();
  const std::string missing = fake + "/missing";
  test::FakeDiscordHost other;  // an existing folder without sockets
  const std::string empty = other.dir();

  struct Case {
    const char* name;
    std::optional<std::string> vars[4];  // XDG_RUNTIME_DIR, TMPDIR, TMP, TEMP; none = unset
    bool reaches;                        // the listening socket is found
  };
  const Case cases[] = {
      {"runtime folder", {fake, std::nullopt, std::nullopt, std::nullopt}, true},
      {"TMPDIR when the runtime folder is unset", {std::nullopt, fake, std::nullopt, std::nullopt}, true},
      {"skips a missing folder and an empty value", {missing, "", fake, std::nullopt}, true},
      {"TEMP last", {std::nullopt, std::nullopt, missing, fake}, true},
      {"an existing folder wins even without sockets", {empty, fake, std::nullopt, std::nullopt}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (int i = 0; i < 4; ++i) {
      if (tc.vars[i]) platform::setEnv(kVars[i], *tc.vars[i]);
      else platform::unsetEnv(kVars[i]);
    }
    Presence p("42", "https://home.test/");
    ASSERT_EQ(p.dcSend(std::nullopt), tc.reaches);
    if (!tc.reaches) continue;
    auto c = l.value()->accept();
    ASSERT_TRUE(c.ok()) << c.error().message();
    EXPECT_EQ(c.value()->readFrame().value().opcode, kOpHandshake);
  }

  for (const char* var : kVars) platform::unsetEnv(var);
  EXPECT_EQ(pipeName(3), "/tmp/discord-ipc-3");
}

}  // namespace
}  // namespace zp::discord
