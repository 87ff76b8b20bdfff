// The interface's key-value store on a scratch folder: what a page may name,
// the round trip through the file, one store for every caller, a bad file
// kept aside, and the backend's settings document never taken for a store.
#include <sys/stat.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/platform_test_support.hpp"
#include "shell/key_value_store.hpp"
#include "support/log_capture.hpp"
#include "utils/json/parse.hpp"

namespace vantrel::app::shell::key_value_store_test {
namespace {

namespace fs = std::filesystem;
using platform::testing_support::read_file;
using platform::testing_support::ScopedEnv;
using platform::testing_support::TempDir;
using platform::testing_support::write_file;

json::Value parse(std::string_view text) { return json::parse(text).value(); }

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

class KeyValueStore : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_.path() / "data" / "com.vantrel.app"; }
  fs::path document() const { return dir_.path() / "home" / ".vantrel" / "vantrel.dat"; }

  KeyValueStores make() { return KeyValueStores(StoreLocation{folder(), document()}); }

  static api::Answer call(KeyValueStores& stores, std::string_view command, std::string_view args) {
    return stores.call("plugin:store|" + std::string(command), parse(args));
  }
  // The resource id of a store loaded by that name; fails the test otherwise.
  static std::uint64_t load(KeyValueStores& stores, std::string_view name) {
    const api::Answer answer = call(stores, "load", R"({"path":")" + std::string(name) + R"("})");
    EXPECT_TRUE(answer.ok) << answer.text;
    return answer.ok ? parse(answer.text).get<std::uint64_t>() : 0;
  }
  static std::string with_rid(std::uint64_t rid, std::string_view rest = {}) {
    return R"({"rid":)" + std::to_string(rid) + (rest.empty() ? "" : ",") + std::string(rest) + "}";
  }

  TempDir dir_;
};

TEST_F(KeyValueStore, APageNamesAFileNeverAPath) {
  KeyValueStores stores = make();
  const std::string refused = "a store is a plain file name in the program's data folder";
  const struct {
    const char* args;
    std::string error;
  } cases[] = {
      {R"({"path":""})", refused},
      {R"({"path":"."})", refused},
      {R"({"path":".."})", refused},
      {R"({"path":"../vantrel.dat"})", refused},
      {R"({"path":"sub/vantrel.dat"})", refused},
      {R"({"path":"/etc/passwd"})", refused},
      {R"({"path":"..\\vantrel.dat"})", refused},
      {R"({"path":"a\u0000b"})", refused},
      {R"({"path":42})", "Invalid store arguments: `path` must be a file name"},
      {R"({})", "Invalid store arguments: `path` must be a file name"},
  };
  for (const auto& c : cases) {
    for (const char* command : {"load", "get_store"}) {
      const api::Answer answer = call(stores, command, c.args);
      EXPECT_FALSE(answer.ok) << command << " " << c.args;
      EXPECT_NE(answer.text.find(c.error), std::string::npos) << command << " " << c.args << ": " << answer.text;
    }
  }
  EXPECT_FALSE(fs::exists(folder())) << "nothing was made for a refused name";

  // The calls on a store need its id, and their keys as texts.
  const std::uint64_t rid = load(stores, "vantrel.dat");
  EXPECT_EQ(call(stores, "get", R"({"key":"a"})"),
            api::Answer::failure("Invalid store arguments: `rid` must be a store's resource id"));
  EXPECT_EQ(call(stores, "get", R"({"rid":999,"key":"a"})"), api::Answer::failure("Unknown store resource id 999"));
  EXPECT_EQ(call(stores, "save", R"({"rid":"1"})"),
            api::Answer::failure("Invalid store arguments: `rid` must be a store's resource id"));
  for (const char* command : {"get", "set", "has", "delete"}) {
    EXPECT_EQ(call(stores, command, with_rid(rid, R"("key":7)")),
              api::Answer::failure("Invalid store arguments: `key` must be a text"))
        << command;
  }
  EXPECT_EQ(stores.call("plugin:store|rename", parse(with_rid(rid))),
            api::Answer::failure("Command plugin:store|rename not found"));
}

TEST_F(KeyValueStore, ValuesGoIntoThePrivateFileAndComeBackInTheNextRun) {
  {
    KeyValueStores stores = make();
    EXPECT_EQ(call(stores, "get_store", R"({"path":"vantrel.dat"})"), api::Answer::success("null"));
    const std::uint64_t rid = load(stores, "vantrel.dat");
    EXPECT_EQ(call(stores, "get", with_rid(rid, R"("key":"appearance.theme")")),
              api::Answer::success("[null,false]"));
    EXPECT_EQ(call(stores, "set", with_rid(rid, R"("key":"appearance.theme","value":"dark")")),
              api::Answer::success("null"));
    EXPECT_EQ(call(stores, "set", with_rid(rid, R"("key":"shortcuts.openSettings","value":{"keys":["Mod",","]})")),
              api::Answer::success("null"));
    EXPECT_EQ(call(stores, "set", with_rid(rid, R"("key":"behavior.skipExitConfirm","value":true)")),
              api::Answer::success("null"));
    EXPECT_EQ(call(stores, "get", with_rid(rid, R"("key":"appearance.theme")")),
              api::Answer::success(R"(["dark",true])"));
    EXPECT_EQ(call(stores, "has", with_rid(rid, R"("key":"behavior.skipExitConfirm")")), api::Answer::success("true"));
    EXPECT_EQ(call(stores, "length", with_rid(rid)), api::Answer::success("3"));
    EXPECT_FALSE(fs::exists(folder() / "vantrel.dat")) << "kept in memory until saved";
    EXPECT_EQ(call(stores, "save", with_rid(rid)), api::Answer::success("null"));
  }
  // Pretty JSON, only its owner may read it, in a folder only they may open.
  EXPECT_EQ(read_file(folder() / "vantrel.dat"),
            "{\n"
            "  \"appearance.theme\": \"dark\",\n"
            "  \"shortcuts.openSettings\": {\n"
            "    \"keys\": [\n"
            "      \"Mod\",\n"
            "      \",\"\n"
            "    ]\n"
            "  },\n"
            "  \"behavior.skipExitConfirm\": true\n"
            "}\n");
  EXPECT_EQ(mode_of(folder() / "vantrel.dat"), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(files_in(folder()), (std::vector<fs::path>{"vantrel.dat"})) << "no temporary file left";

  KeyValueStores next = make();
  const std::uint64_t rid = load(next, "vantrel.dat");
  EXPECT_EQ(call(next, "keys", with_rid(rid)),
            api::Answer::success(R"(["appearance.theme","shortcuts.openSettings","behavior.skipExitConfirm"])"));
  EXPECT_EQ(call(next, "values", with_rid(rid)), api::Answer::success(R"(["dark",{"keys":["Mod",","]},true])"));
  EXPECT_EQ(call(next, "entries", with_rid(rid)),
            api::Answer::success(
                R"([["appearance.theme","dark"],["shortcuts.openSettings",{"keys":["Mod",","]}],["behavior.skipExitConfirm",true]])"));

  // A hand edit shows after a reload, not before.
  write_file(folder() / "vantrel.dat", R"({"appearance.theme":"light"})");
  EXPECT_EQ(call(next, "get", with_rid(rid, R"("key":"appearance.theme")")), api::Answer::success(R"(["dark",true])"));
  EXPECT_EQ(call(next, "reload", with_rid(rid)), api::Answer::success("null"));
  EXPECT_EQ(call(next, "entries", with_rid(rid)), api::Answer::success(R"([["appearance.theme","light"]])"));

  // Delete says whether there was something; clear empties the store.
  EXPECT_EQ(call(next, "delete", with_rid(rid, R"("key":"appearance.theme")")), api::Answer::success("true"));
  EXPECT_EQ(call(next, "delete", with_rid(rid, R"("key":"appearance.theme")")), api::Answer::success("false"));
  EXPECT_EQ(call(next, "set", with_rid(rid, R"("key":"x","value":1)")), api::Answer::success("null"));
  EXPECT_EQ(call(next, "clear", with_rid(rid)), api::Answer::success("null"));
  EXPECT_EQ(call(next, "length", with_rid(rid)), api::Answer::success("0"));
  EXPECT_EQ(call(next, "save", with_rid(rid)), api::Answer::success("null"));
  EXPECT_EQ(read_file(folder() / "vantrel.dat"), "{}\n");
}

TEST_F(KeyValueStore, EveryCallerOfOneNameSharesOneStore) {
  KeyValueStores stores = make();
  // Two windows load the same file: one store, so what one sets the other reads.
  const std::uint64_t main = load(stores, "vantrel.dat");
  const std::uint64_t settings = load(stores, "vantrel.dat");
  EXPECT_EQ(main, settings);
  EXPECT_EQ(call(stores, "get_store", R"({"path":"vantrel.dat"})"), api::Answer::success(std::to_string(main)));
  EXPECT_EQ(call(stores, "set", with_rid(settings, R"("key":"appearance.accentColor","value":"ruby")")),
            api::Answer::success("null"));
  EXPECT_EQ(call(stores, "get", with_rid(main, R"("key":"appearance.accentColor")")),
            api::Answer::success(R"(["ruby",true])"));

  // Another name is another store and another file.
  const std::uint64_t other = load(stores, "other.json");
  EXPECT_NE(other, main);
  EXPECT_EQ(call(stores, "length", with_rid(other)), api::Answer::success("0"));
  EXPECT_EQ(call(stores, "save", with_rid(other)), api::Answer::success("null"));
  EXPECT_EQ(files_in(folder()), (std::vector<fs::path>{"other.json"}));
}

TEST_F(KeyValueStore, DefaultsFillANewStoreAndComeBackWithReset) {
  KeyValueStores stores = make();
  const api::Answer loaded = call(stores, "load", R"({"path":"prefs.json","options":{"defaults":{"a":1}}})");
  ASSERT_TRUE(loaded.ok) << loaded.text;
  const auto rid = parse(loaded.text).get<std::uint64_t>();
  EXPECT_EQ(call(stores, "entries", with_rid(rid)), api::Answer::success(R"([["a",1]])"));
  EXPECT_EQ(call(stores, "set", with_rid(rid, R"("key":"a","value":2)")), api::Answer::success("null"));
  EXPECT_EQ(call(stores, "reset", with_rid(rid)), api::Answer::success("null"));
  EXPECT_EQ(call(stores, "entries", with_rid(rid)), api::Answer::success(R"([["a",1]])"));
}

TEST_F(KeyValueStore, AFileThatIsNoObjectIsKeptAsideAndTheStoreStartsFromItsDefaults) {
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"not JSON", "{\"appearance.theme\": \"dark\""},
      {"an array", R"(["appearance.theme"])"},
      {"not UTF-8", std::string("{\"a\":\"\xff\"}")},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path store_folder = dir.path() / "app";
    write_file(store_folder / "vantrel.dat", c.content);
    vantrel::testing_support::LogCapture logs;
    KeyValueStores stores(StoreLocation{store_folder, dir.path() / "base" / "vantrel.dat"});
    const std::uint64_t rid = load(stores, "vantrel.dat");
    EXPECT_EQ(call(stores, "length", with_rid(rid)), api::Answer::success("0")) << c.name;
    // Kept aside before any save could replace it, byte for byte.
    const std::vector<fs::path> files = files_in(store_folder);
    ASSERT_EQ(files.size(), 1u) << c.name;
    EXPECT_TRUE(files[0].string().starts_with("vantrel.dat.corrupt-")) << files[0];
    EXPECT_EQ(read_file(store_folder / files[0]), c.content) << c.name;
    EXPECT_TRUE(logs.contains("kept as " + (store_folder / files[0]).string())) << logs.joined();

    EXPECT_EQ(call(stores, "set", with_rid(rid, R"("key":"k","value":"v")")), api::Answer::success("null"));
    EXPECT_EQ(call(stores, "save", with_rid(rid)), api::Answer::success("null"));
    EXPECT_EQ(read_file(store_folder / "vantrel.dat"), "{\n  \"k\": \"v\"\n}\n") << c.name;
    EXPECT_EQ(read_file(store_folder / files[0]), c.content) << "the kept file stays";
  }

  // Not a file at all: moved aside with what it holds.
  write_file(folder() / "vantrel.dat" / "inside", "x");
  KeyValueStores stores = make();
  const std::uint64_t rid = load(stores, "vantrel.dat");
  EXPECT_EQ(call(stores, "save", with_rid(rid)), api::Answer::success("null"));
  const std::vector<fs::path> files = files_in(folder());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], "vantrel.dat");
  EXPECT_EQ(read_file(folder() / files[1] / "inside"), "x");
}

TEST_F(KeyValueStore, TheBackendsSettingsDocumentIsNeverAStore) {
  const std::string backend = R"({"proxyConfig":{"port":8800}})";
  const auto refused = [](const api::Answer& answer) {
    return !answer.ok && answer.text.find("is the backend's settings document") != std::string::npos;
  };
  {
    // base_dir pointed at the program's data folder: the two files would be one.
    write_file(folder() / "vantrel.dat", backend);
    KeyValueStores stores(StoreLocation{folder(), folder() / "vantrel.dat"});
    const api::Answer answer = call(stores, "load", R"({"path":"vantrel.dat"})");
    EXPECT_TRUE(refused(answer)) << answer.text;
    EXPECT_EQ(call(stores, "get_store", R"({"path":"vantrel.dat"})"), api::Answer::success("null"));
    // Another name in the same folder is no clash.
    load(stores, "other.json");
    EXPECT_EQ(read_file(folder() / "vantrel.dat"), backend);
    fs::remove_all(folder());
  }
  {
    // The same folder reached through a link, with the document not written yet.
    fs::create_directories(document().parent_path());
    fs::create_directories(folder().parent_path());
    fs::create_directory_symlink(document().parent_path(), folder());
    KeyValueStores stores = make();
    EXPECT_TRUE(refused(call(stores, "load", R"({"path":"vantrel.dat"})")));
    fs::remove(folder());
  }
  {
    // The store's own file a link to the document, or a second name of it.
    write_file(document(), backend);
    fs::create_directories(folder());
    fs::create_symlink(document(), folder() / "vantrel.dat");
    fs::create_hard_link(document(), folder() / "prefs.json");
    KeyValueStores stores = make();
    EXPECT_TRUE(refused(call(stores, "load", R"({"path":"vantrel.dat"})")));
    EXPECT_TRUE(refused(call(stores, "load", R"({"path":"prefs.json"})")));
    EXPECT_EQ(read_file(document()), backend);
    fs::remove_all(folder());
  }
  {
    // A link made after the load does not lead a save into the document.
    KeyValueStores stores = make();
    const std::uint64_t rid = load(stores, "vantrel.dat");
    fs::create_directories(folder());
    fs::create_symlink(document(), folder() / "vantrel.dat");
    EXPECT_EQ(call(stores, "set", with_rid(rid, R"("key":"k","value":1)")), api::Answer::success("null"));
    EXPECT_TRUE(refused(call(stores, "save", with_rid(rid))));
    EXPECT_EQ(read_file(document()), backend);
  }
}

TEST(AppDataFolder, IsTheIdentifiersFolderUnderTheUsersDataHome) {
  {
    ScopedEnv data("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(app_data_folder(), fs::path("/data/home/com.vantrel.app"));
  }
  {
    // A relative XDG_DATA_HOME is ignored, as the XDG rules say.
    ScopedEnv data("XDG_DATA_HOME", "relative");
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(app_data_folder(), fs::path("/home/u/.local/share/com.vantrel.app"));
  }
}

}  // namespace
}  // namespace vantrel::app::shell::key_value_store_test
