// The pages' window calls over the fake shell: the windows the interface may
// open and the page they load, and what each call asks of the shell.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/window_commands.hpp"
#include "tests/fake_shell.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::app::shell::window_commands_test {
namespace {

using testing::FakeShell;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

TEST(WindowLabels, OnlyTheInterfacesOwnWindowsMayBeOpened) {
  for (const char* label : {"settings", "send-request", "breakpoints", "detached-request", "tool-workbench-qr-code",
                            "tool-workbench-json-to-ts", "tool-workbench-x1"}) {
    EXPECT_TRUE(is_interface_window_label(label)) << label;
  }
  for (const char* label : {"main", "", "Settings", "settings ", "tool-workbench-", "tool-workbench-QR",
                            "tool-workbench-a/b", "tool-workbench-a_b", "tool-workbench", "other"}) {
    EXPECT_FALSE(is_interface_window_label(label)) << label;
  }
}

TEST(WindowRoutes, TheURLNamesOnlyAScreenOfTheInterfacesOwnPage) {
  const struct {
    const char* url;
    const char* route;
  } accepted[] = {
      {"index.html#settings", "settings"},
      {"#tools/qr-code", "tools/qr-code"},
      {"/index.html#/breakpoints", "/breakpoints"},
      {"/", ""},
      {"", ""},
      {"index.html", ""},
      {"#request/12/detach?x=1&y=%20", "request/12/detach?x=1&y=%20"},
  };
  for (const auto& c : accepted) {
    EXPECT_EQ(window_route(c.url), std::string(c.route)) << c.url;
  }
  for (const char* url : {"https://example.com/#settings", "http://127.0.0.1:1/index.html", "//example.com/#x",
                          "javascript:alert(1)", "file:///etc/passwd", "data:text/html,x", "other.html#settings",
                          "index.html?x#settings", "\\\\example.com#x", "/\\example.com", " #settings",
                          "index.html\n#settings", "../index.html#settings", "asset://localhost/x"}) {
    const auto route = window_route(url);
    ASSERT_FALSE(route) << url;
    EXPECT_NE(route.error().find("a window shows only the interface's own page"), std::string::npos) << route.error();
  }
}

TEST(WindowPageUrl, CarriesTokenLabelAndRouteInTheFragmentEncoded) {
  EXPECT_EQ(window_page_url("http://127.0.0.1:5/", "ab12", "main"),
            "http://127.0.0.1:5/index.html#token=ab12&label=main&native=1");
  EXPECT_EQ(window_page_url("http://127.0.0.1:5/", "ab12", "tool-workbench-qr-code", "tools/qr-code"),
            "http://127.0.0.1:5/index.html#token=ab12&label=tool-workbench-qr-code&native=1&route=tools%2Fqr-code");
  // A route cannot add members of its own to the fragment.
  EXPECT_EQ(window_page_url("http://h/", "t", "settings", "settings&token=evil#x"),
            "http://h/index.html#token=t&label=settings&native=1&route=settings%26token%3Devil%23x");
}

TEST(WindowOptionsReading, TakesTheInterfacesOptionsAndRefusesBadOnes) {
  const auto read = read_window_options(parse(R"({"options":{
      "label":"settings","url":"index.html#settings","title":"General","width":750,"height":650,
      "minWidth":750,"minHeight":650,"maxWidth":750,"maxHeight":650,"center":true,"visible":false,
      "decorations":false,"skipTaskbar":true,"maximizable":false,"resizable":true,"titleBarStyle":"overlay",
      "hiddenTitle":true,"transparent":false,"fullscreen":false}})"));
  ASSERT_TRUE(read) << read.error();
  WindowOptions expected;
  expected.label = "settings";
  expected.route = "settings";
  expected.title = "General";
  expected.width = 750;
  expected.height = 650;
  expected.min_width = 750;
  expected.min_height = 650;
  expected.max_width = 750;
  expected.max_height = 650;
  expected.center = true;
  expected.visible = false;
  expected.decorations = false;
  expected.skip_taskbar = true;
  expected.maximizable = false;
  EXPECT_EQ(*read, expected);

  // What is left out keeps the shell's defaults.
  const auto plain = read_window_options(parse(R"({"options":{"label":"breakpoints","url":"#breakpoints"}})"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->title, "Vantrel");
  EXPECT_EQ(plain->width, 800);
  EXPECT_EQ(plain->height, 600);
  EXPECT_TRUE(plain->visible);
  EXPECT_TRUE(plain->decorations);
  EXPECT_TRUE(plain->maximizable);
  EXPECT_FALSE(plain->min_width);

  const struct {
    const char* args;
    const char* error;
  } refused[] = {
      {R"({})", "Invalid window options: `options` must be an object"},
      {R"({"options":{"url":"#x"}})", "Invalid window options: `label` must be a text"},
      {R"({"options":{"label":"main","url":"#x"}})", "Invalid window label \"main\""},
      {R"({"options":{"label":"evil","url":"#x"}})", "Invalid window label \"evil\""},
      {R"({"options":{"label":"settings","url":"https://example.com"}})", "Invalid window URL"},
      {R"({"options":{"label":"settings","url":7}})", "`url` must be a text"},
      {R"({"options":{"label":"settings","width":"750"}})", "`width` must be a number"},
      {R"({"options":{"label":"settings","height":0}})", "`height` must be more than 0"},
      {R"({"options":{"label":"settings","minWidth":-5}})", "`minWidth` must be more than 0"},
      {R"({"options":{"label":"settings","width":1e9}})", "`width` must be more than 0 and at most 100000"},
      {R"({"options":{"label":"settings","minWidth":900,"maxWidth":800}})", "a minimum size is larger"},
      {R"({"options":{"label":"settings","visible":"no"}})", "`visible` must be a boolean"},
      {R"({"options":{"label":"settings","title":5}})", "`title` must be a text"},
  };
  for (const auto& c : refused) {
    const auto options = read_window_options(parse(c.args));
    ASSERT_FALSE(options) << c.args;
    EXPECT_NE(options.error().find(c.error), std::string::npos) << c.args << ": " << options.error();
  }
}

class WindowCalls : public ::testing::Test {
 protected:
  void SetUp() override { shell_.add_window("main", {.visible = true, .title = "Vantrel"}); }
  // A call from the page of `caller`.
  api::Answer call(std::string_view command, std::string_view args = "{}", std::string_view caller = "main") {
    const std::string name = command.starts_with("plugin:") ? std::string(command) : "plugin:window|" + std::string(command);
    auto answer = call_window_command(shell_, name, parse(args), caller);
    EXPECT_TRUE(answer) << name;
    return answer ? *answer : api::Answer::failure("not answered");
  }
  api::Answer create(std::string_view options) {
    return call(kCreateWebviewWindow, R"({"options":)" + std::string(options) + "}");
  }

  FakeShell shell_;
};

TEST_F(WindowCalls, AWindowIsOpenedOncePerLabelAndItsLabelIsFreeAgainWhenItCloses) {
  const std::string settings = R"({"label":"settings","url":"index.html#settings","title":"General","visible":false})";
  EXPECT_EQ(create(settings), api::Answer::success("null"));
  const auto made = shell_.window("settings");
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->options);
  EXPECT_EQ(made->options->route, "settings");
  EXPECT_FALSE(made->visible);
  EXPECT_EQ(create(settings), api::Answer::failure("A window labelled \"settings\" exists already"));
  EXPECT_EQ(call("get_all_windows"), api::Answer::success(R"(["main","settings"])"));

  // Nothing is made for a window the interface may not open.
  shell_.clear_calls();
  EXPECT_FALSE(create(R"({"label":"main","url":"#x"})").ok);
  EXPECT_FALSE(create(R"({"label":"breakpoints","url":"https://example.com/"})").ok);
  EXPECT_EQ(shell_.calls(), std::vector<std::string>{});

  // The settings window closes from its own page; the main one only hides.
  EXPECT_EQ(call("close", "{}", "settings"), api::Answer::success("null"));
  EXPECT_EQ(call("close", R"({"label":"main"})", "settings"), api::Answer::success("null"));
  EXPECT_EQ(call("get_all_windows"), api::Answer::success(R"(["main"])"));
  EXPECT_FALSE(shell_.window("main")->visible);
  EXPECT_EQ(shell_.calls(), (std::vector<std::string>{"window_action close settings", "hide_window main"}));
  EXPECT_EQ(create(settings), api::Answer::success("null"));
}

TEST_F(WindowCalls, EachCallAsksTheShellForTheNamedWindowOrTheCallersOwn) {
  shell_.add_window("settings", {.visible = true, .title = "General"});
  EXPECT_EQ(call("title", "{}", "settings"), api::Answer::success(R"("General")"));
  EXPECT_EQ(call("title", R"({"label":"main"})", "settings"), api::Answer::success(R"("Vantrel")"));
  EXPECT_EQ(call("set_title", R"({"value":"外观"})", "settings"), api::Answer::success("null"));
  EXPECT_EQ(call("title", "{}", "settings"), api::Answer::success(R"("外观")"));

  EXPECT_EQ(call("is_always_on_top"), api::Answer::success("false"));
  EXPECT_EQ(call("set_always_on_top", R"({"value":true})"), api::Answer::success("null"));
  EXPECT_EQ(call("is_always_on_top"), api::Answer::success("true"));

  EXPECT_EQ(call("is_maximized"), api::Answer::success("false"));
  EXPECT_EQ(call("toggle_maximize"), api::Answer::success("null"));
  EXPECT_EQ(call("is_maximized"), api::Answer::success("true"));
  EXPECT_EQ(call("unmaximize"), api::Answer::success("null"));
  EXPECT_EQ(call("is_maximized"), api::Answer::success("false"));

  EXPECT_EQ(call("minimize"), api::Answer::success("null"));
  EXPECT_EQ(call("is_minimized"), api::Answer::success("true"));
  EXPECT_EQ(call("unminimize"), api::Answer::success("null"));
  EXPECT_EQ(call("is_minimized"), api::Answer::success("false"));

  EXPECT_EQ(call("hide", R"({"label":"settings"})"), api::Answer::success("null"));
  EXPECT_EQ(call("is_visible", R"({"label":"settings"})"), api::Answer::success("false"));
  EXPECT_EQ(call("show", R"({"label":"settings"})"), api::Answer::success("null"));
  EXPECT_EQ(call("set_focus", R"({"label":"settings"})"), api::Answer::success("null"));
  EXPECT_EQ(call("is_focused", R"({"label":"settings"})"), api::Answer::success("true"));

  EXPECT_EQ(call("set_size", R"({"value":{"width":1040,"height":760}})"), api::Answer::success("null"));
  EXPECT_EQ(shell_.window("main")->width, 1040);
  EXPECT_EQ(shell_.window("main")->height, 760);
  EXPECT_EQ(call("center"), api::Answer::success("null"));
  EXPECT_EQ(call("start_dragging"), api::Answer::success("null"));
  EXPECT_EQ(shell_.calls().back(), "window_action start_dragging main");
}

TEST_F(WindowCalls, BadArgumentsAndMissingWindowsAreRefusedWithATextAndChangeNothing) {
  shell_.clear_calls();
  const struct {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"title", R"({"label":"settings"})", "Window \"settings\" not found"},
      {"show", R"({"label":"tool-workbench-qr-code"})", "Window \"tool-workbench-qr-code\" not found"},
      {"title", R"({"label":5})", "Invalid window arguments: `label` must be a text"},
      {"set_title", R"({"value":5})", "Invalid window arguments: `value` must be a text"},
      {"set_always_on_top", R"({"value":"yes"})", "Invalid window arguments: `value` must be a boolean"},
      {"set_size", R"({"value":{"width":0,"height":10}})", "Invalid window arguments: `value` must be {width, height}"},
      {"set_size", R"({"value":{"Logical":{"width":10,"height":10}}})", "`value` must be {width, height}"},
  };
  for (const auto& c : cases) {
    const api::Answer answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args;
    EXPECT_NE(answer.text.find(c.error), std::string::npos) << c.command << " " << c.args << ": " << answer.text;
  }
  EXPECT_EQ(shell_.calls(), std::vector<std::string>{});
  // Not a window call at all: left to others.
  EXPECT_FALSE(call_window_command(shell_, "plugin:window|set_badge_count", parse("{}"), "main"));
  EXPECT_FALSE(call_window_command(shell_, "plugin:event|emit", parse("{}"), "main"));
}

}  // namespace
}  // namespace vantrel::app::shell::window_commands_test
