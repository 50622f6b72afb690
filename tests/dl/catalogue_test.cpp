// The catalogue: names, the item JSON, the index file and its loading, the
// operations on finished and unfinished downloads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "base/json.h"
#include "dl/common.h"
#include "dl/manager.h"
#include "dl/platform.h"
#include "support/testutil.h"

namespace zp::dl {
namespace {

// Each input must come out as one exact name. Cleaning replaces separators and control characters
// with a space, collapses runs of spaces, trims the ends, and falls back to "Zephlora" when
// nothing is left before the extension. So ".mkv" becomes "Zephlora.mkv", while "..." has no
// extension to keep and becomes just "Zephlora".
TEST(SafeName, Cleans) {
  // Ten bytes over the limit: with no extension to save, the name is simply cut to its first 120
  // bytes.
  const std::string a130(130, 'a');
  // The cut at 120 bytes leaves 119 b's and the space, and the result must not end in a space.
  // Trimming therefore has to happen after the cut as well, which gives 119 b's.
  std::string spaceAt120 = std::string(119, 'b') + " " + std::string(20, 'c');
  // "é" is two bytes: 119 ASCII bytes and then it straddle the 120-byte cut.
  std::string straddle = std::string(119, 'd') + "\xC3\xA9" + "xyz";
  struct {
    std::string in, want;
  } cases[] = {
      {"", "Zephlora"},
      {"...", "Zephlora"},
      {". . .", "Zephlora"},
      {".mkv", "Zephlora.mkv"},
      {"a?.mkv", "a.mkv"},
      {"a  :  b", "a b"},
      {"a/b", "a b"},
      {"a\\/:*?\"<>|b", "a b"},
      {"  film .mkv  ", "film.mkv"},
      {"film...", "film"},
      {"film. . .", "film"},
      {"a\tb\nc\x01"
       "d",
       "a b c d"},
      {"a\xC2\xA0\xE3\x80\x80"
       "b",
       "a b"},  // no-break and ideographic spaces
      {"x . y", "x. y"},
      {a130, std::string(120, 'a')},
      {spaceAt120, std::string(119, 'b')},
      {straddle, std::string(119, 'd')},
      {"\xFF\xFE.mkv", "\xFF\xFE.mkv"},  // bytes that are not UTF-8 pass through
      {"É.mkv", "É.mkv"},
  };
  // The raw input is streamed into the failure message, since the table rows carry no names of
  // their own.
  for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.in;
}

// Names Windows reads as devices, whatever follows the first dot, and
// characters that reorder or hide what a name shows (so "evil<RLO>vkm.exe"
// would read as "evilexe.mkv"). One rule on every platform: a catalogue
// moves between them.
TEST(SafeName, DevicesAndHiddenCharacters) {
  // Written as escapes because these characters are invisible or reorder the text around them in
  // an editor. They have to be removed before the other rules run: "CO", a zero-width space and
  // "N" must still be recognised as CON, and a name left with only ".mkv" must still get the
  // fallback stem.
  const std::string rlo = "\u202E", lri = "\u2066", pdi = "\u2069", zwsp = "\u200B", bom = "\uFEFF";
  struct {
    std::string in, want;
  } cases[] = {
      {"CON", "CON_"},
      {"con.mkv", "con_.mkv"},
      {"Con.tar.gz", "Con_.tar.gz"},
      {"PRN.mp4", "PRN_.mp4"},
      {"aux.srt", "aux_.srt"},
      {"NUL", "NUL_"},
      {"COM0.mkv", "COM0_.mkv"},
      {"com9.mkv", "com9_.mkv"},
      {"LPT1", "LPT1_"},
      {"lpt5.webm", "lpt5_.webm"},
      {"COM\u00B9.mkv", "COM\u00B9_.mkv"},  // superscript digits count as digits there
      {"LPT\u00B2", "LPT\u00B2_"},
      {"lpt\u00B3.mp4", "lpt\u00B3_.mp4"},
      {"CONIN$.mkv", "CONIN$_.mkv"},
      {"conout$", "conout$_"},
      {"CON .mkv", "CON_.mkv"},             // spaces before the dot go first
      {"CON...", "CON_"},                   // so do trailing dots
      {"CO" + zwsp + "N.mkv", "CON_.mkv"},  // a hidden character does not hide the device
      {"CONSOLE.mkv", "CONSOLE.mkv"},
      {"COM10.mkv", "COM10.mkv"},
      {"COM.mkv", "COM.mkv"},
      {"LPT\u2074.mkv", "LPT\u2074.mkv"},  // only the first three superscripts
      {"xCON.mkv", "xCON.mkv"},
      {"film CON.mkv", "film CON.mkv"},
      // Bidirectional controls and other invisible format characters go.
      {"evil" + rlo + "vkm.exe", "evilvkm.exe"},
      {rlo + "mkv.exe", "mkv.exe"},
      {"a" + lri + "b" + pdi + ".mkv", "ab.mkv"},
      {"\u202A\u202B\u202C\u202Dx\u2067\u2068.mkv", "x.mkv"},
      {"x" + zwsp + "\u200C\u200D\u200E\u200F" + bom + ".mkv", "x.mkv"},
      {"a\u00ADb\u061Cc\u2060d.mkv", "abcd.mkv"},
      {"tag\U000E0041\U000E007F.mkv", "tag.mkv"},
      {zwsp + ".mkv", "Zephlora.mkv"},  // what is left begins with a dot
      {"film" + zwsp + " .mkv", "film.mkv"},
      // Other controls, as the first rule has them: one space.
      {"a\x7F\u0080\u009Fb.mkv", "a b.mkv"},
      // A cut keeps a short extension: it is what decides how the file opens.
      {std::string(130, 'e') + ".mp4", std::string(116, 'e') + ".mp4"},
      {std::string(130, 'e') + rlo + ".mp4", std::string(116, 'e') + ".mp4"},
      {std::string(115, 'f') + " " + std::string(10, 'f') + ".mkv", std::string(115, 'f') + ".mkv"},
      {std::string(130, 'g') + "." + std::string(30, 'h'), std::string(120, 'g')},  // not an extension to keep
  };
  // The long rows show how the 120 bytes are shared out: ".mp4" takes 4, so 116 e's remain. With
  // ".mkv" the stem is cut to 115 f's and a space, and that space is trimmed too, so the result is
  // shorter than the limit. A 31-byte ending does not count as an extension and is lost in a plain
  // cut.
  for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << c.in;
}

// Folding is one character to one character and must treat names that differ only in case as
// equal, in any of the scripts tried here.
TEST(FoldCase, SimpleFoldingBeyondAscii) {
  EXPECT_EQ(foldCase("É.MKV"), foldCase("é.mkv"));
  // The lower-case word ends in a final sigma, a different character from the sigma inside it.
  // Lowering the capitals one by one would not produce it, so both forms have to fold to the same
  // letter.
  EXPECT_EQ(foldCase("ΣΊΣΥΦΟΣ"), foldCase("σίσυφος"));
  EXPECT_EQ(foldCase("Ǆ"), foldCase("ǆ"));
  EXPECT_EQ(foldCase("ẞ"), "ß");  // simple folding keeps one character
  // Follows from simple folding: full folding would turn both sides into "ss" and make two
  // different names collide.
  EXPECT_NE(foldCase("ß"), foldCase("ss"));
  // A byte that is not UTF-8 is kept and folding carries on after it. The literals are split
  // because A and a are hex digits and would otherwise be read as part of the \xFF escape.
  EXPECT_EQ(foldCase("\xFF"
                     "A"),
            "\xFF"
            "a");
  EXPECT_EQ(foldCase("ДЖ"), "дж");
}

// An item with its headers deliberately out of order and meta keys that are not alphabetical, so
// the expected text can show that headers are sorted and meta is left as it was.
Item sample() {
  Item it;
  it.ID = "0123456789ab";
  it.URL = "https://e.test/v?a=1&b=<2>";
  it.Headers = {{"x-b", "2"}, {"Authorization", "Bearer t"}, {"a", "1"}};
  it.File = "film.mkv";
  it.Path = "/d/film.mkv";
  it.Meta = json::read<json::OrderedJson>(R"({"z":1,"a":[true,null]})").value();
  it.Created = 1700000000123;
  it.State = "running";
  it.Got = 10;
  it.Size = -1;
  it.Err = "";
  return it;
}

TEST(ItemJson, KeyOrderOmissionsAndEscapes) {
  auto enc = encodeItems({sample()});
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(
      enc.value(),
      R"([{"id":"0123456789ab","url":"https://e.test/v?a=1\u0026b=\u003c2\u003e","headers":{"Authorization":"Bearer t","a":"1","x-b":"2"},)"
      R"("file":"film.mkv","path":"/d/film.mkv","meta":{"z":1,"a":[true,null]},"created":1700000000123,"state":"running","got":10,"size":-1,"err":""}])");
  // Only the id and state are set. Empty url, headers, path and meta are left out, while file,
  // created, got, size and err are written even when empty or zero. Size shows its default of -1.
  Item bare;
  bare.ID = "x";
  bare.State = "queued";
  EXPECT_EQ(encodeItems({bare}).value(),
            R"([{"id":"x","file":"","created":0,"state":"queued","got":0,"size":-1,"err":""}])");
  EXPECT_EQ(encodeItems({}).value(), "[]");

  // What it writes it reads back.
  auto back = decodeIndex(enc.value());
  ASSERT_EQ(back.size(), 1u);
  // Comparing the re-encoded text covers the fields written, including meta order, without
  // comparing items member by member.
  EXPECT_EQ(encodeItems(back).value(), enc.value());

  // The page that asked and the version a part file began with come last,
  // only when known; an index without them (an older one) reads as before.
  Item more = sample();
  more.Page = "https://zephlora.app/watch?v=1";
  // The quotes are part of the value, so they must be escaped on writing and restored on reading.
  more.Validator = "\"v1\"";
  const std::string withBoth = encodeItems({more}).value();
  EXPECT_TRUE(withBoth.ends_with(R"(,"err":"","page":"https://zephlora.app/watch?v=1","validator":"\"v1\""}])"))
      << withBoth;
  auto again = decodeIndex(withBoth);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Page, more.Page);
  EXPECT_EQ(again[0].Validator, more.Validator);
  EXPECT_EQ(encodeItems(again).value(), withBoth);
}

// Decoding the index is lenient: one bad element or member must not cost the user the other
// downloads. The optional flag separates text that is not a usable array from an array that is
// merely empty, because both return no items.
TEST(ItemJson, DecodingSkipsWhatItCannotUse) {
  bool array = true;
  EXPECT_TRUE(decodeIndex("not json", &array).empty());
  EXPECT_FALSE(array);
  EXPECT_TRUE(decodeIndex("null", &array).empty());
  EXPECT_FALSE(array);
  EXPECT_TRUE(decodeIndex("{\"id\":\"a\"}", &array).empty());
  EXPECT_TRUE(decodeIndex("[]", &array).empty());
  EXPECT_TRUE(array);
  // Of five elements, the number, the string and the null are dropped and two objects remain.
  // Within an object a member of the wrong type keeps its default: "many" and 1.5 both leave Got
  // at 0. A bad header is dropped without its neighbours, and "FILE" shows that keys match
  // whatever their case.
  auto items = decodeIndex(
      R"([1,"x",{"id":"a","got":"many","size":7,"state":5,"headers":{"k":1,"h":"v"},"FILE":"f.mkv"},null,{"id":"b","got":1.5}])");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].ID, "a");
  EXPECT_EQ(items[0].Got, 0);
  EXPECT_EQ(items[0].Size, 7);
  EXPECT_EQ(items[0].State, "");
  EXPECT_EQ(items[0].File, "f.mkv");
  EXPECT_EQ(items[0].Headers, (std::map<std::string, std::string>{{"h", "v"}}));
  EXPECT_EQ(items[1].ID, "b");
  EXPECT_EQ(items[1].Got, 0);
}

// Unlike the index, a request is refused as a whole when a known member has the wrong type.
// Unknown members are ignored, and null counts as absent, even for the entire text. A missing url
// passes here, so whoever uses the result cannot assume that URL is filled.
TEST(StartReq, Decoding) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"url":"https://e.test/a","headers":{"A":"b"},"file":"x","subUrl":"https://e.test/s","meta":{"k":[1]}})",
       true},
      {R"({"URL":"https://e.test/a","SUBURL":"s"})", true},
      {R"({"url":"https://e.test/a","extra":{"deep":[1,2]}})", true},
      {R"({"url":null,"headers":null})", true},
      {"null", true},
      {R"({"url":5})", false},
      {R"({"headers":{"A":1}})", false},
      {R"({"headers":["A"]})", false},
      {R"({"file":true})", false},
      {R"([])", false},
      {R"("x")", false},
      {"{", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = parseStartReq(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    // One message for each kind of failure, whether the text is not JSON, not an object or has a
    // bad member.
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "bad request");
    }
  }
  auto r = parseStartReq(R"({"URL":"https://e.test/a","SUBURL":"s","meta":{"b":2,"a":1}})").value();
  EXPECT_EQ(r.URL, "https://e.test/a");
  EXPECT_EQ(r.SubURL, "s");
  EXPECT_EQ(json::write(*r.Meta).value(), R"({"b":2,"a":1})");
}

// Gives each test its own temporary folder holding the download folder and the index. A test that
// leaves its manager open must add it to made, so that TearDown stops it while the folder still
// exists.
class CatalogueTest : public ::testing::Test {
 protected:
  std::string dir() const { return d.str("Videos/Zephlora"); }
  std::string index() const { return d.str("downloads.json"); }
  // Loads whatever index is on disk at the time, so a test writes its index before calling this.
  // The waitScale passed in is overwritten. The check on m is EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  std::shared_ptr<Manager> make(Tuning t = {}) {
    t.waitScale = 0.001;
    auto m = Manager::New(dir(), index(), t);
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.value();
  }
  // Close comes first, then waitIdle gives the remaining work up to ten seconds to end. Some tests
  // have already closed their manager, so Close has to accept a second call.
  void TearDown() override {
    for (auto& m : made) {
      m->Close();
      EXPECT_TRUE(m->waitIdle(10s));
    }
  }
  // Declared before made, so it is destroyed after it: the managers are released before their
  // folder.
  test::TempDir d;
  std::vector<std::shared_ptr<Manager>> made;
};

TEST_F(CatalogueTest, NewCreatesTheFolderForTheUserAlone) {
  auto m = make();
  made.push_back(m);
  struct stat st {};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(m->Dir, dir());
  EXPECT_EQ(m->List(), "[]");

  // A regular file stands where a parent folder is needed, so the folder cannot be created and New
  // must return an error.
  test::writeFile(d.path() / "file", "x");
  auto bad = Manager::New(d.str("file/sub"), index());
  EXPECT_FALSE(bad.ok());
}

// With no index on disk and nothing added, Close still writes one, and the empty list is saved as
// "null" rather than "[]". The file is readable by its owner alone and the temporary file beside
// it is gone by the time Close returns.
TEST_F(CatalogueTest, ANeverUsedCatalogueSavesNull) {
  auto m = make();
  m->Close();
  EXPECT_EQ(test::readFile(index()), "null");
  struct stat st {};
  ASSERT_EQ(::stat(index().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(index() + ".tmp"));
}

// Follows six items through load, run and close. The origin never answers, so a started download
// stays running and keeps its slot for the whole test.
TEST_F(CatalogueTest, LoadingNormalisesStatesAndRestartsInOrder) {
  fixture::Origin origin([](const fixture::OriginRequest&, fixture::Conn& c) { c.stall(); });
  fs::create_directories(dir());
  test::writeFile(toPath(dir()) / "here.mkv", "done");
  // The id is also the URL path, so a request seen by the origin tells which item made it. The
  // items share got 5, size 9 and an old error, which makes it visible what loading keeps and what
  // it replaces.
  auto item = [&](const char* id, const char* state, const std::string& file) {
    return std::string(R"({"id":")") + id + R"(","url":")" + origin.url("/" + std::string(id)) + R"(","file":")" +
           file + R"(","path":")" + pathString(toPath(dir()) / file) + R"(","created":1,"state":")" + state +
           R"(","got":5,"size":9,"err":"old"})";
  };
  const std::string text = "[" + item("r", "running", "r.mkv") + "," + item("q", "queued", "q.mkv") + "," +
                           item("p", "paused", "p.mkv") + "," + item("f", "failed", "f.mkv") + "," +
                           item("d", "done", "here.mkv") + "," + item("g", "done", "gone.mkv") + "]";
  test::writeFile(index(), text);
  auto m = make();
  made.push_back(m);
  // The two slots go to the first restarted items in catalogue order; their
  // two requests then race each other to the origin.
  ASSERT_TRUE(origin.waitRequests(2));
  // Leaves time for a third request to turn up. Without the pause, the count of two would prove
  // nothing about the slot limit.
  std::this_thread::sleep_for(200ms);
  auto reqs = origin.requests();
  ASSERT_EQ(reqs.size(), 2u);
  std::set<std::string> first{reqs[0].target, reqs[1].target};
  EXPECT_EQ(first, (std::set<std::string>{"/r", "/q"}));
  // The paused item was put back in the queue, but finds both slots taken. Its progress and old
  // error stay as loaded while it waits.
  EXPECT_EQ(m->get("p")->State, "queued");
  EXPECT_EQ(m->get("p")->Got, 5);
  EXPECT_EQ(m->get("p")->Err, "old");
  EXPECT_EQ(m->get("f")->State, "failed");
  EXPECT_EQ(m->get("f")->Err, "old");
  EXPECT_EQ(m->get("d")->State, "done");
  // The index said done, but gone.mkv was never created, so loading turns the item into a failure
  // with a new error.
  EXPECT_EQ(m->get("g")->State, "failed");
  EXPECT_EQ(m->get("g")->Err, "the file was moved or deleted");

  // The list leaves out the url and path that the index stores; the finished item is otherwise
  // written in the same key order.
  const std::string list = m->List();
  EXPECT_EQ(list.find("\"url\""), std::string::npos);
  EXPECT_EQ(list.find("\"path\""), std::string::npos);
  EXPECT_NE(list.find(R"({"id":"d","file":"here.mkv","created":1,"state":"done","got":5,"size":9,"err":"old"})"),
            std::string::npos)
      << list;

  EXPECT_EQ(m->FilePath("d").value(), pathString(toPath(dir()) / "here.mkv"));
  EXPECT_EQ(m->FilePath("g").error().message(), "this download isn't finished");
  EXPECT_EQ(m->FilePath("p").error().message(), "this download isn't finished");
  EXPECT_EQ(m->FilePath("nope").error().message(), "this download isn't finished");
  EXPECT_EQ(m->URL("p").error().message(), "this download isn't finished");
  // Deleting the file after loading makes FilePath fail, but asking does not change the stored
  // state. The missing file turns an item to failed only when the index is loaded, as with "g".
  fs::remove(toPath(dir()) / "here.mkv");
  EXPECT_EQ(m->FilePath("d").error().message(), "the file was moved or deleted");
  EXPECT_EQ(m->get("d")->State, "done");

  m->Close();
  auto saved = decodeIndex(test::readFile(index()));
  ASSERT_EQ(saved.size(), 6u);
  // Close saves the two running items and the queued one as paused, which is the state that the
  // next load restarts. Finished and failed items keep theirs.
  const char* want[] = {"paused", "paused", "paused", "failed", "done", "failed"};
  for (size_t i = 0; i < saved.size(); ++i) EXPECT_EQ(saved[i].State, want[i]) << saved[i].ID;
  EXPECT_TRUE(m->waitIdle(5s));
}

// One item has no path and the other a relative one. Resuming either would write relative to the
// working directory of the process, so both must fail on loading, before any request is made.
TEST_F(CatalogueTest, UnfinishedItemsWithoutAnAbsolutePathAreNotResumed) {
  fixture::Origin origin([](const fixture::OriginRequest&, fixture::Conn& c) { c.stall(); });
  const std::string url = origin.url("/x");
  const std::string text = R"([{"id":"e","url":")" + url + R"(","file":"e.mkv","created":1,"state":"paused"},)" +
                           R"({"id":"r","url":")" + url +
                           R"(","file":"r.mkv","path":"r.mkv","created":1,"state":"queued"}])";
  test::writeFile(index(), text);
  auto m = make();
  made.push_back(m);
  for (const char* id : {"e", "r"}) {
    EXPECT_EQ(m->get(id)->State, "failed") << id;
    EXPECT_EQ(m->get(id)->Err, "this download can't be resumed") << id;
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(origin.requests().empty());
  // An empty path with ".part" added would give this name in the working directory, and the
  // relative path would give the next one.
  EXPECT_FALSE(fs::exists(".part"));
  EXPECT_FALSE(fs::exists("r.mkv.part"));
}

// Covers cut-off JSON, valid JSON that is not an array, and a byte that is not UTF-8. Each loads
// as an empty catalogue, and Close then replaces the broken text with "null".
TEST_F(CatalogueTest, BrokenIndexGivesAnEmptyCatalogue) {
  for (const char* text : {"{", "\"x\"", "[1,2", "\xFF"}) {
    test::writeFile(index(), text);
    auto m = make();
    EXPECT_EQ(m->List(), "[]") << text;
    m->Close();
    EXPECT_EQ(test::readFile(index()), "null");
  }
}

// The index must still read "[]" after both the failed Remove and Close, not the "null" that a
// missing or broken index ends up as.
TEST_F(CatalogueTest, RemoveUnknownLeavesTheIndexAlone) {
  test::writeFile(index(), "[]");
  auto m = make();
  made.push_back(m);
  EXPECT_EQ(m->Remove("nope").message(), "no such download");
  EXPECT_EQ(test::readFile(index()), "[]");
  m->Close();
  EXPECT_EQ(test::readFile(index()), "[]");
}

TEST(Platform, ReplaceFileAndWrites) {
  test::TempDir d;
  const std::string p = d.str("f.json");
  // These calls return an error that tests true, so ASSERT_FALSE means success. The second call
  // shows that an existing file is replaced, not appended to.
  ASSERT_FALSE(replaceFile(p, "one"));
  ASSERT_FALSE(replaceFile(p, "two"));
  EXPECT_EQ(test::readFile(p), "two");
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  EXPECT_TRUE(replaceFile(d.str("missing/f.json"), "x"));

  auto f = openForWrite(d.str("w"), true);
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(f.value()->write("abc"));
  f.value().reset();
  // With false the existing bytes are kept and writing continues at the end, giving "abcdef". The
  // first handle is released before the file is opened again.
  auto g = openForWrite(d.str("w"), false);
  ASSERT_FALSE(g.value()->write("def"));
  g.value().reset();
  EXPECT_EQ(test::readFile(d.str("w")), "abcdef");
  EXPECT_EQ(fileSize(d.str("w")), 6);
  EXPECT_EQ(fileSize(d.str("none")), -1);
  struct stat st {};
  ::stat(d.str("w").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Removing a file that does not exist is not an error, so callers need not check first.
  EXPECT_FALSE(removeFile(d.str("none")));
  EXPECT_GT(FreeBytes(d.str()), 0);
  EXPECT_EQ(FreeBytes(d.str("none/none")), -1);
  // Six bytes with a NUL after "/tmp". A C call would stop there and report the space of /tmp, so
  // such a path has to be turned down before it reaches one.
  EXPECT_EQ(FreeBytes(std::string("/tmp\0x", 6)), -1);
  EXPECT_EQ(systemContentType(".png"), "image/png");
  EXPECT_EQ(systemContentType(".nosuchext"), "");
}

// What "open" hands to xdg-open: nothing a Linux desktop would run. The
// types Windows refuses count here as well, and so does any file with an
// execute bit, whatever its name.
TEST(Platform, DangerousToOpenOnLinux) {
  test::TempDir d;
  struct {
    std::string name;
    mode_t mode;
    bool refused;
  } cases[] = {
      {"film.mkv", 0600, false},        {"film.MP4", 0644, false},
      {"subtitle.srt", 0600, false},    {"no extension", 0600, false},
      {"film.exe.mkv", 0600, false},    {"film:part.mkv", 0600, false},  // a colon is just a character here
      {"launcher.desktop", 0600, true}, {"install.sh", 0600, true},
      {"setup.run", 0600, true},        {"tool.AppImage", 0600, true},
      {"tool.appimage", 0600, true},    {"app.jar", 0600, true},
      {"setup.exe", 0600, true},        {"setup.msi", 0600, true},
      {"INSTALL.SH", 0600, true},       {"install.sh.", 0600, true},
      {"disk.iso", 0600, true},  // from the Windows list
      {"run.bat", 0600, true},          {"film.mkv.lnk", 0600, true},
      {"film2.mkv", 0700, true},  // an execute bit
      {"film3.mkv", 0610, true},        {"film4.mkv", 0601, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d.str(c.name);
    test::writeFile(path, "bytes");
    // Sets the exact mode after writing, independent of the umask. An execute bit for the group
    // (0610) or for others (0601) is enough to refuse a file, even when its owner cannot run it.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    EXPECT_EQ(dangerousToOpen(path), c.refused);
  }
  EXPECT_TRUE(dangerousToOpen(d.str("gone.mkv"))) << "a file that cannot be looked at";
  // The string ends in ".mkv", but a C call would see "/tmp/film.sh". The length of 17 keeps the
  // part behind the NUL in the string.
  EXPECT_TRUE(dangerousToOpen(std::string("/tmp/film.sh\0.mkv", 17)));
}

// The environment and the file are read again on each call, so the steps can change them in
// between. With XDG_CONFIG_HOME unset the file is looked for in .config under HOME, and without a
// file the answer is Videos under HOME.
TEST(Platform, DefaultDirFollowsTheUserDirsFile) {
  test::TempDir home;
  test::EnvVar h("HOME", home.str());
  test::EnvVar x("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(DefaultDir(), home.str() + "/Videos/Zephlora");
  fs::create_directories(home.path() / ".config");
  test::writeFile(home.path() / ".config/user-dirs.dirs", "# comment\nXDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  EXPECT_EQ(DefaultDir(), home.str() + "/Filme/Zephlora");
  // An absolute folder is taken as it is, and its closing slash must not lead to a double one.
  test::writeFile(home.path() / ".config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"/srv/videos/\"\n");
  EXPECT_EQ(DefaultDir(), "/srv/videos/Zephlora");
  // The new configuration folder holds no file. The one still in .config must not be used instead,
  // so the default returns.
  test::EnvVar x2("XDG_CONFIG_HOME", home.str("elsewhere"));
  EXPECT_EQ(DefaultDir(), home.str() + "/Videos/Zephlora");
}

TEST(Platform, RevealOpensTheFolder) {
  test::TempDir d;
  // A stand-in xdg-open that records its arguments.
  const std::string bin = d.str("bin");
  fs::create_directories(bin);
  const std::string out = d.str("args");
  test::writeFile(toPath(bin) / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + out + "'\n");
  fs::permissions(toPath(bin) / "xdg-open", fs::perms::owner_all);
  test::EnvVar path("PATH", bin + ":/usr/bin:/bin");
  ASSERT_FALSE(Reveal("/srv/videos/Zephlora"));
  // A path to a file opens the folder that holds it, so both calls must record the same line.
  // Neither path needs to exist for the call to succeed.
  ASSERT_FALSE(Reveal("/srv/videos/Zephlora/film.mkv"));
  // Reveal does not wait for the program it starts. A line is 21 bytes with its newline, so the
  // loop ends once the second has arrived, or gives up after about five seconds.
  for (int i = 0; i < 100 && test::readFile(out).size() < 41; ++i) std::this_thread::sleep_for(50ms);
  std::string got = test::readFile(out);
  // Two processes; either may write first.
  EXPECT_TRUE(got == "/srv/videos/Zephlora\n/srv/videos/Zephlora\n") << got;
  // No xdg-open can be found on this path, and that failure to start must reach the caller as an
  // error.
  test::EnvVar none("PATH", d.str("empty"));
  EXPECT_TRUE(Reveal("/srv"));
}

}  // namespace
}  // namespace zp::dl
