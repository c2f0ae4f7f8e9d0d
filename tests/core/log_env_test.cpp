#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/env.hpp"
#include "core/log.hpp"

using namespace tavimo::core;

TEST(Log, CaptureKeepsMessageAndFields) {
  log::Capture capture;
  log::warn("falha ao salvar", {{"err", "disk full"}, {"path", "/x/app.ron"}, {"n", 3}});
  auto records = capture.find("falha ao salvar");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  ASSERT_TRUE(records[0].field("n"));
  EXPECT_EQ(*records[0].field("n"), "3");
  EXPECT_EQ(*records[0].field("err"), "disk full");
  EXPECT_EQ(records[0].field("missing"), nullptr);
}

// Standard output is no terminal here (a file): the console sink writes plain lines even with colours on.
TEST(Log, ColoursOnlyOnATerminal) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ::dup2(::fileno(file), STDOUT_FILENO);
  log::init(log::Options{.colours = true, .file = std::nullopt});
  log::warn("linha sem cor");
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  log::init(log::Options{.colours = false, .file = std::nullopt});
  std::rewind(file);
  std::string text;
  for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) text += static_cast<char>(c);
  std::fclose(file);
  EXPECT_NE(text.find("linha sem cor"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

TEST(Log, LineFormatQuotesValuesThatNeedIt) {
  EXPECT_EQ(log::format_line("m", {{"a", "1"}, {"b", "x y"}, {"c", ""}, {"d", "q\"\n"}}),
            "m a=1 b=\"x y\" c=\"\" d=\"q\\\"\\n\"");
}

TEST(Env, ReadOnceAndExactMatching) {
  env_forget_for_tests();
  setenv("TAVIMO_TEST_ENV_SWITCH", "1", 1);
  EXPECT_TRUE(env_equals("TAVIMO_TEST_ENV_SWITCH", "1"));
  setenv("TAVIMO_TEST_ENV_SWITCH", " 1", 1);
  EXPECT_TRUE(env_equals("TAVIMO_TEST_ENV_SWITCH", "1")) << "cached from the first read";
  env_forget_for_tests();
  EXPECT_FALSE(env_equals("TAVIMO_TEST_ENV_SWITCH", "1"));
  unsetenv("TAVIMO_TEST_ENV_SWITCH");
  env_forget_for_tests();
  EXPECT_FALSE(env_is_set("TAVIMO_TEST_ENV_SWITCH"));
}
