/*
 * Pins the lexical path operations with tables of literal cases, then compares their short and
 * general ways on random texts. Inputs go through NewPath where cleaned text is wanted and through
 * RawPath where the exact text, such as a trailing slash, has to reach the operation. Each test
 * builds its own values, so the order of the tests does not matter. The random test has a fixed
 * seed and repeats the same texts on each run.
 */
#include "internal/pkg/structs/path.h"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

namespace orvane::structs {
namespace {

// A leading slash stops "..", a drive does not: "/.." stays "/", while in "C:/.." the ".."
// consumes "C:" and leaves the empty path. A relative ".." with nothing left to consume is kept,
// so "a/../.." gives "..".
TEST(Path, NewPathCleaning) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {".", ""},
      {"./", ""},
      {"a//b/./c/", "a/b/c"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"../a", "../a"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"a/b/", "a/b"},
      {"/", "/"},
      {"//", "//"},
      {"///x", "//x"},
      {"C:\\", "C:"},
      {"C:/", "C:"},
      {"C:/..", ""},
      {"C:\\a\\..\\..", ""},
      {"C:\\Users\\me\\", "C:/Users/me"},
      {"\\\\srv\\share\\", "//srv/share"},
      {"\\\\srv\\share\\a\\..\\b", "//srv/share/b"},
      {"//srv/../x", "//x"},
      {"a\\b", "a/b"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewPath(c.in).String(), c.want) << c.in;
}

TEST(Path, LowerName) {
  EXPECT_EQ(LowerName("ReadMe.TXT"), "readme.txt");
  // "ß" is already lower case and stays one character; this is a mapping per character, not a
  // folding to "ss".
  EXPECT_EQ(LowerName("ÄÖÜ-Straße"), "äöü-straße");
  EXPECT_EQ(LowerName("ΣΟΦΙΑ"), "σοφια");
  // The literals are split because B and b are hex digits and would otherwise be read as part of
  // the \xfe escape.
  EXPECT_EQ(LowerName("a\xff\xfe" "B"), "a\xff\xfe" "b");  // bytes that are not UTF-8 stay
  EXPECT_EQ(LowerName(""), "");
}

// A drive counts as a root only when a letter comes before the colon and the text ends there or
// goes on with a slash, so "C:x" and "1:/x" have none.
TEST(Path, RootPrefix) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"C:", "C:"}, {"C:/x", "C:/"}, {"C:x", ""}, {"1:/x", ""}, {"//srv", "//"}, {"/a", "/"}, {"a", ""}};
  for (const auto& c : cases) EXPECT_EQ(getRootPath(c.in), c.want) << c.in;
}

// In plain byte order "-" (0x2D) comes before "/" (0x2F), yet "a/b" must sort before "a-c". The
// "z" against "\xc3\xa9" cases need bytes compared as unsigned; as signed values 0xC3 would be
// negative and sort first.
TEST(Path, LessOrdering) {
  struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"a", "a", true},       {"a", "a/b", true},     {"a/b", "a", false},   {"a/b", "a-c", true},
      {"a-c", "a/b", false},  {"a/c/d", "a-c", true}, {"", "a", true},       {"z", "\xc3\xa9", true},
      {"\xc3\xa9", "z", false}, {"a/b", "a/c", true}, {"a/c", "a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RawPath(c.a).Less(RawPath(c.b)), c.want) << c.a << " < " << c.b;

  std::vector<Path> v{NewPath("a-c"), NewPath("a/c/d"), NewPath("b"), NewPath("a"), NewPath("a/b")};
  // std::sort needs a strict ordering, and Less is true for equal paths, so PathLess has to be
  // used here.
  std::sort(v.begin(), v.end(), PathLess{});
  std::vector<std::string> got;
  for (auto& p : v) got.push_back(p.String());
  // Everything below "a" stays in one run directly after it; plain byte order would put "a-c"
  // between "a" and "a/b".
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a/b", "a/c/d", "a-c", "b"}));
}

// Roots and the empty path count as parents of themselves, while "a" is not a parent of "a" or
// "a/". A match must end at a component boundary, which keeps "ab" out of "a", and case matters.
TEST(Path, ParentTest) {
  struct {
    const char* p;
    const char* child;
    bool want;
  } cases[] = {
      {"a", "a", false},   {"", "", true},        {"/", "/", true},       {"a", "a/", false},
      {"A", "a/b", false}, {"a", "a/b", true},    {"a", "ab", false},     {"", "x/y", true},
      {"/", "/x", true},   {"C:", "C:", true},    {"C:", "C:/x", true},   {"a/", "a/b", true},
      {"//srv", "//srv/x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawPath(c.p).IsParentOf(RawPath(c.child)), c.want) << c.p << " parent of " << c.child;
  }
}

// Parent() stops at a root: "/", "C:" and the empty path return themselves with an empty file
// name, so a loop that climbs must end when the path no longer changes. The parent of "C:/a" is
// "C:", without the slash.
TEST(Path, ParentAndFileName) {
  struct {
    const char* in;
    const char* parent;
    const char* name;
  } cases[] = {
      {"a/b", "a", "b"},        {"a", "", "a"},          {"a/b/", "a", "b"},
      {"/a", "/", "a"},         {"C:/a", "C:", "a"},     {"C:/a/b", "C:/a", "b"},
      {"//srv/share/x", "//srv/share", "x"}, {"//srv", "//", "srv"}, {"", "", ""},
      {"/", "/", ""},           {"C:", "C:", ""},        {"//srv/share", "//srv", "share"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawPath(c.in).Parent().String(), c.parent) << c.in;
    EXPECT_EQ(RawPath(c.in).GetFileName(), c.name) << c.in;
  }
}

TEST(Path, SlashesAppendAndRelative) {
  EXPECT_TRUE(NewPath("a/b").EqualIgnoreEndSlash(RawPath("a/b///")));
  // Ignoring end slashes must not reduce "/" to the empty path, which is a different root.
  EXPECT_FALSE(RawPath("/").EqualIgnoreEndSlash(Path()));
  // Stripping a trailing slash also cleans the rest, so the "." component goes too.
  EXPECT_EQ(RawPath("a/./b/").StripTailSlash().String(), "a/b");
  EXPECT_EQ(RawPath("/").StripTailSlash().String(), "/");
  // Roots and the empty path are returned unchanged; a slash added to the empty path would turn a
  // relative root into "/".
  for (const char* p : {"", "/", "//", "C:"}) EXPECT_EQ(RawPath(p).ForceEndWithSlash().String(), p);
  EXPECT_EQ(RawPath("a").ForceEndWithSlash().String(), "a/");

  // Appending to the empty path keeps the leading slash of the right side; below "a" the same "/x"
  // becomes an ordinary component.
  EXPECT_EQ(Path().Append(RawPath("/x")).String(), "/x");
  EXPECT_EQ(NewPath("a").Append(RawPath("/x")).String(), "a/x");
  EXPECT_EQ(RawPath("a/").Append(NewPath("b")).String(), "a/b");
  EXPECT_EQ(NewPath("a").NewChild("..").String(), "");
  EXPECT_EQ(NewPath("a").NewChild("b\\c").String(), "a/b/c");
  EXPECT_EQ(NewPath("a").NewChild("").String(), "a");

  struct {
    const char* p;
    const char* parent;
    const char* want;
  } rel[] = {
      {"a/b/c", "a", "b/c"}, {"a/b", "a/b", ""},  {"x/y", "a", ""},    {"a", "", "a"},
      {"/a/b", "", "/a/b"},  {"/a/b", "/", "a/b"}, {"C:/a/b", "C:/a", "b"},
  };
  // An unrelated parent gives the empty path, just as an equal one does, so the result alone
  // cannot tell the two apart. An empty parent strips nothing, not even the leading slash of
  // "/a/b".
  for (const auto& c : rel) EXPECT_EQ(NewPath(c.p).StripParentDir(NewPath(c.parent)).String(), c.want) << c.p;

  EXPECT_EQ(RawPath("/a//b/").Components(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(Path().Components().empty());
  EXPECT_TRUE(NewPath("Été/A").EqualIgnoreCase(NewPath("éTÉ/a")));
  EXPECT_FALSE(NewPath("a").EqualIgnoreCase(RawPath("a/")));
}

TEST(Path, SafeChildRefusesHostileNames) {
  const Path root = NewPath("/home/u/sync");
  const char* hostile[] = {"", ".", "..", "a/b", "../x", "a\\b", "..\\..\\etc", "/etc", "\\", "/"};
  for (const char* name : hostile) EXPECT_FALSE(root.SafeChild(name)) << "accepted '" << name << "'";
  // The explicit length 3 carries the NUL into the name; a plain literal would end at it and test
  // only "a".
  EXPECT_FALSE(root.SafeChild(std::string("a\0b", 3)));
  // The same name is accepted below a non-empty path in the loop that follows, where it is an
  // ordinary component.
  EXPECT_FALSE(Path().SafeChild("C:")) << "a drive name would become a root of its own";

  for (const char* name : {"a", "...", ".hidden", "名字.txt", "a b", "C:"}) {
    auto child = root.SafeChild(name);
    ASSERT_TRUE(child) << name;
    EXPECT_EQ(child->Parent().String(), root.String());
    EXPECT_EQ(child->GetFileName(), name);
  }
  EXPECT_EQ(Path().SafeChild("x")->String(), "x");
}

TEST(Path, RemotePathAndTuple) {
  RemotePath rp = NewRemotePath(NewPath("/a"), 7);
  EXPECT_EQ(rp.String(), "RemotePath(id:7,path:/a)");
  // Only the path is written to JSON; the id 7 is left out.
  EXPECT_EQ(ToJsonText(rp), R"({"Path":"/a"})");
  EXPECT_EQ(rp.Parent().String(), "/");
  EXPECT_EQ(NewRemotePathWithVersion(RawPath("x//"), 1, 2).path().String(), "x//") << "kept as given";

  PathTuple t;
  t.OriginPath = NewPath("o");
  t.RemotePath = NewRemotePath(NewPath("/r"), 5);
  t.TargetPath = NewPath("t");
  // LocalPath is unset in the parent tuple, so the child's is built from OriginPath. Empty names
  // fall back to the last argument, which gives "o/n", "/r/n" and "t/n".
  PathTuple c = t.NewChild("", "", "", "n");
  EXPECT_EQ(c.LocalPath.String(), "o/n");
  EXPECT_EQ(c.OriginPath.String(), "o/n");
  EXPECT_EQ(c.RemotePath.path().String(), "/r/n");
  // The child does not inherit the parent's id 5; -1 takes its place.
  EXPECT_EQ(c.RemotePath.FileID, -1);
  EXPECT_EQ(c.TargetPath.String(), "t/n");
  PathTuple d = t.NewChild("l", "d", "r", "n");
  EXPECT_EQ(d.LocalPath.String(), "o/l");
  EXPECT_EQ(d.OriginPath.String(), "o/d");
  EXPECT_EQ(d.RemotePath.path().String(), "/r/r");
}

TEST(Path, PathStack) {
  PathStack s{{1, PathFileTypeRoot, "root"},
              {2, PathFileTypeDepart, "d1"},
              {3, PathFileTypeDepart, "d2"},
              {4, PathFileTypeDirectory, "x"},
              {5, PathFileTypeFile, "f"}};
  // The root entry is skipped and "d1" is dropped in favour of the nearer department "d2".
  EXPECT_EQ(PathStackPath(s).String(), "/d2/x/f");
  EXPECT_EQ(PathStackSafePath(s)->String(), "/d2/x/f");
  EXPECT_EQ(PathStackPath({{1, PathFileTypeRoot, "root"}}).String(), "/");
  EXPECT_EQ(PathStackPath({}).String(), "/");

  PathStack evil{{1, PathFileTypeRoot, ""}, {2, PathFileTypeDirectory, "x"}, {3, PathFileTypeFile, ".."}};
  // The kept names "x" and ".." form "/x/..", which cleans to "/".
  EXPECT_EQ(PathStackPath(evil).String(), "/") << "the unchecked form resolves '..'";
  EXPECT_FALSE(PathStackSafePath(evil));
  EXPECT_FALSE(PathStackSafePath({{2, PathFileTypeFile, "a/b"}}));
}

// Most paths take a short way through the operations. Their results must be
// the ones of the general way, which a trailing slash forces and which
// treats "x" and "x/" alike.
TEST(Path, ShortWayMatchesTheGeneralWay) {
  const char* parts[] = {"a", "b", "", ".", "..", "...", "C:", "x:y", "\\", "é", " ", "a.b"};
  std::mt19937 rng(11);
  auto randomText = [&] {
    std::string t = rng() % 3 == 0 ? "/" : "";
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) {
      if (i > 0) t += rng() % 8 == 0 ? "//" : "/";
      t += parts[rng() % std::size(parts)];
    }
    return t;
  };
  // The cleaning itself, spelled out from its parts.
  auto cleaned = [](std::string t) {
    // Backslashes are converted first so that a UNC prefix written with them is recognised on the
    // next line.
    std::replace(t.begin(), t.end(), '\\', '/');
    // Noted before cleaning, which leaves a single leading slash; the second is put back
    // afterwards. "//a/../b" cleans to "/b" and ends as "//b".
    const bool unc = t.starts_with("//");
    std::string c = CleanSlashPath(t);
    if (c == ".") c.clear();
    if (unc) c.insert(c.begin(), '/');
    return c;
  };
  for (int round = 0; round < 4000; ++round) {
    const std::string t = randomText(), u = randomText();
    // Runs before the filter below, so cleaning is checked for every generated text, roots and
    // trailing slashes included.
    ASSERT_EQ(NewPath(t).String(), cleaned(t)) << t;
    // A trailing slash changes nothing only where it does not make a root.
    auto sameWithSlash = [](const std::string& x) { return !x.empty() && x.back() != '/' && getRootPath(x) != x; };
    // Adding a slash to "" would make "/", and to "C:" the longer root "C:/", so such texts cannot
    // serve as equivalent pairs.
    if (!sameWithSlash(t) || !sameWithSlash(u)) continue;
    const Path a = RawPath(t), b = RawPath(u);
    const Path slowA = RawPath(t + "/"), slowB = RawPath(u + "/");
    EXPECT_EQ(a.Parent().String(), slowA.Parent().String()) << t;
    EXPECT_EQ(a.GetFileName(), slowA.GetFileName()) << t;
    EXPECT_EQ(a.StripTailSlash().String(), slowA.StripTailSlash().String()) << t;
    EXPECT_EQ(a.ForceEndWithSlash().String(), slowA.ForceEndWithSlash().String()) << t;
    EXPECT_EQ(a.IsParentOf(b), slowA.IsParentOf(slowB)) << t << " | " << u;
    // Against both the parent itself and another path (cleaned as the stores do).
    for (const Path& p : {a.Parent(), NewPath(u), Path()}) {
      EXPECT_EQ(a.HasParent(p), a.Parent().Equal(p)) << t << " | " << p.String();
      EXPECT_EQ(slowA.HasParent(p), slowA.Parent().Equal(p)) << t << " | " << p.String();
    }
    EXPECT_EQ(a.StripParentDir(b).String(), slowA.StripParentDir(slowB).String()) << t << " | " << u;
    EXPECT_EQ(a.StripParentDir(Path()).String(), slowA.StripParentDir(Path()).String()) << t;
    EXPECT_EQ(a.Append(b).String(), slowA.Append(slowB).String()) << t << " | " << u;
    const std::string name = parts[rng() % std::size(parts)];
    auto fast = a.SafeChild(name), slow = slowA.SafeChild(name);
    ASSERT_EQ(fast.has_value(), slow.has_value()) << t << " + " << name;
    if (fast) {
      EXPECT_EQ(fast->String(), slow->String()) << t << " + " << name;
    }
    auto top = Path().SafeChild(name);
    // ValidateName returns an error that is true on failure. "C:" passes it and is refused only
    // because the parent is empty.
    ASSERT_EQ(top.has_value(), !ValidateName(name) && name != "C:") << name;
    if (top) {
      EXPECT_EQ(top->String(), name);
    }
    // Many names below one parent: the same answers as one by one, for raw
    // parents of every shape and for the empty one.
    for (const Path& parent : {a, slowA, RawPath(t + "//"), Path()}) {
      bool nameIsLast = false;
      auto one = parent.SafeChild(name), many = Path::Children(parent).SafeChild(name, &nameIsLast);
      ASSERT_EQ(one.has_value(), many.has_value()) << parent.String() << " + " << name;
      if (one) {
        EXPECT_EQ(one->String(), many->String()) << parent.String() << " + " << name;
        // The flag is a promise in one direction: when set, the file name must equal the given
        // name; when clear, nothing is claimed.
        if (nameIsLast) EXPECT_EQ(many->GetFileName(), name) << parent.String() << " + " << name;
      } else {
        EXPECT_EQ(one.error().Message(), many.error().Message());
      }
    }
    // EXPECT failures do not end the test, so this stops after the first failing round instead of
    // repeating one mismatch for thousands of texts.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace orvane::structs
