/*
 * Builds, compares and takes apart slash-separated paths, including those that start with a drive
 * or "//". NewPath brings text into the clean form that the other operations mostly work on and
 * return. Many operations have two branches: plain string work for texts that isPlain accepts, and
 * a general way through getRootPath and NewPath for the rest. Both must give the same answer, so a
 * change to one belongs in the other. The end of the file reads and writes paths as JSON and
 * derives paths for child entries and entry stacks.
 */
#include "internal/pkg/structs/path.h"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "libs/core/utf8.h"

namespace orvane::structs {

// Gives the part of a path that cannot be removed: "C:/x" gives "C:/", "C:" gives "C:", "//srv/x"
// gives "//" and "/x" gives "/". "C:x" and "a/b" have none. The result is a view into `t` and
// lives no longer than its text.
std::string_view getRootPath(std::string_view t) {
  auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (t.size() >= 2 && isLetter(t[0]) && t[1] == ':') {
    if (t.size() == 2) return t.substr(0, 2);
    if (t[2] == '/') return t.substr(0, 3);
  }
  // Tested before the single slash, which would match these texts too.
  if (t.starts_with("//")) return t.substr(0, 2);
  if (t.starts_with("/")) return t.substr(0, 1);
  return {};
}

// Resolves ".", ".." and repeated slashes in one pass without touching the file system. `dotdot`
// is the length of `out` that a ".." may not cut into: the root slash, or the leading ".." of a
// relative path. For "a/../../b" the first ".." removes "a", the second finds nothing to remove
// and is kept, and the result is "../b". In "/../a" the ".." is dropped, giving "/a".
std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // Cuts off the slash before the name as well, so "a/b" becomes "a"; for "/a" the search
        // stops at `dotdot` and the root slash stays.
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps its leading "..".
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// A path text that cleaning leaves as it is and whose root is "/" or none:
// one or more names, each without a backslash and other than "." and "..", joined
// by single slashes, with at most one slash in front, none at the end, and
// not beginning like a drive ("C:"). For such texts the operations below
// come down to plain string work; every other text takes the general way.
bool isPlain(std::string_view s) {
  if (s.empty() || s.back() == '/') return false;
  if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'))) return false;
  size_t i = s[0] == '/' ? 1 : 0;
  if (i == s.size()) return false;
  while (i < s.size()) {
    const size_t start = i;
    while (i < s.size() && s[i] != '/') {
      if (s[i] == '\\') return false;
      ++i;
    }
    const size_t len = i - start;
    if (len == 0) return false;  // an empty name: "//"
    if (s[start] == '.' && (len == 1 || (len == 2 && s[start + 1] == '.'))) return false;
    ++i;  // past the slash
  }
  return true;
}

}  // namespace

// Backslashes are turned first, so that "\\srv\x" is recognised as "//srv/x". Cleaning merges the
// two leading slashes into one, and the missing one is put back afterwards. Text that cleans to
// "." becomes the empty path, so "" and "./" give the same result.
Path NewPath(std::string_view text) {
  if (isPlain(text)) return Path(std::string(text));
  std::string s(text);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  const bool unc = s.starts_with("//");
  std::string cleaned = CleanSlashPath(s);
  if (cleaned == ".") cleaned.clear();
  if (unc) cleaned.insert(cleaned.begin(), '/');
  return Path(std::move(cleaned));
}

// Takes the text without any cleaning. Because of this the operations below cannot count on a
// clean path_ and have to handle trailing or doubled slashes themselves.
Path RawPath(std::string text) { return Path(std::move(text)); }

namespace {

// Unicode simple lower-case mapping through the C.UTF-8 locale, built once
// and used explicitly so the process locale plays no part.
locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// Decodes one UTF-8 sequence at s[i]; an invalid byte decodes as itself
// offset past the Unicode range so it only ever equals the same byte.
uint32_t NextRune(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // Covers a stray continuation byte and a sequence cut off by the end of the text, so the loop
  // below never reads past it.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0x110000u + c;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four. C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so the bytes after it are decoded afresh and a valid
      // character among them is not lost.
      ++i;
      return 0x110000u + c;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

uint32_t LowerRune(uint32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Values from here up mark invalid bytes rather than characters and must not reach towlower_l.
  if (r >= 0x110000u) return r;
  locale_t loc = Utf8Locale();
  // If the locale could not be created, letters outside ASCII keep their case instead of the call
  // failing.
  if (loc == static_cast<locale_t>(0)) return r;
  return static_cast<uint32_t>(towlower_l(static_cast<wint_t>(r), loc));
}

}  // namespace

// Decodes, lowers and encodes each character anew instead of changing bytes in place, because a
// lower-case form may take a different number of bytes. "É" is C3 89, or 0xC9; it lowers to 0xE9
// and is written as C3 A9.
std::string LowerName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const uint32_t r = NextRune(text, i);
    if (r >= 0x110000u) {
      out.append(text.substr(start, i - start));  // an invalid byte stays as it is
      continue;
    }
    const uint32_t l = LowerRune(r);
    if (l < 0x80) {
      out += static_cast<char>(l);
    } else if (l < 0x800) {
      out += static_cast<char>(0xC0 | (l >> 6));
      out += static_cast<char>(0x80 | (l & 0x3F));
    } else if (l < 0x10000) {
      out += static_cast<char>(0xE0 | (l >> 12));
      out += static_cast<char>(0x80 | ((l >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (l & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (l >> 18));
      out += static_cast<char>(0x80 | ((l >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((l >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (l & 0x3F));
    }
  }
  return out;
}

bool Path::EqualIgnoreCase(const Path& other) const {
  std::string_view a = path_, b = other.path_;
  // Each text has its own index, since two characters that match without regard to case may differ
  // in length.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (LowerRune(NextRune(a, i)) != LowerRune(NextRune(b, j))) return false;
  }
  // Reaching the end of just one text means that the other is longer, so the two are not equal.
  return i == a.size() && j == b.size();
}

// A root keeps its slash when stripped, so "/a/" equals "/a" but "/" does not equal the empty
// path.
bool Path::EqualIgnoreEndSlash(const Path& other) const {
  return StripTailSlash().path_ == other.StripTailSlash().path_;
}

bool Path::Less(const Path& other) const {
  const std::string& a = path_;
  const std::string& b = other.path_;
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  if (i == a.size()) return true;
  if (i == b.size()) return false;
  // The slash sorts before any other byte, which keeps a folder's contents together ahead of its
  // siblings: "a/x" comes before "a-b", although '-' is the smaller byte.
  if (a[i] == '/') return true;
  if (b[i] == '/') return false;
  // Compared as unsigned, so that bytes of non-ASCII names sort after ASCII on platforms where
  // char is signed too.
  return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
}

Path Path::GetRootPath() const { return NewPath(getRootPath(path_)); }

Path Path::StripTailSlash() const {
  if (isPlain(path_)) return *this;
  std::string_view root = getRootPath(path_);
  // In "/" and "//" the slashes are the root itself and must stay. The loop below stops at the
  // root's length for the same reason.
  if (path_ == NewPath(root).path_) return *this;
  size_t end = path_.size();
  while (end > root.size() && path_[end - 1] == '/') --end;
  return NewPath(std::string_view(path_).substr(0, end));
}

Path Path::ForceEndWithSlash() const {
  if (isPlain(path_)) return Path(path_ + '/');
  Path s = StripTailSlash();
  // A bare root gets no further slash. The empty path stays empty too, which makes it a prefix of
  // any child in IsParentOf.
  if (s.path_ == NewPath(getRootPath(path_)).path_) return s;
  s.path_.push_back('/');
  return s;
}

bool Path::IsParentOf(const Path& child) const {
  if (isPlain(path_) && isPlain(child.path_)) {
    // The child must have a slash right where the parent ends; without that test "a/b" would count
    // as the parent of "a/bc".
    return child.path_.size() > path_.size() && child.path_[path_.size()] == '/' &&
           child.path_.compare(0, path_.size(), path_) == 0;
  }
  // The slash added to the parent makes the prefix end at a name boundary. Roots pass both calls
  // unchanged, so on this branch "/" counts as a parent of itself.
  const std::string p = ForceEndWithSlash().path_;
  const std::string c = child.StripTailSlash().path_;
  return c.size() >= p.size() && c.compare(0, p.size(), p) == 0;
}

Path Path::Parent() const {
  if (isPlain(path_)) {
    const size_t slash = path_.rfind('/');
    if (slash == std::string::npos) return Path();
    // A slash at position 0 is the root and is kept: the parent of "/a" is "/", that of "a/b" is
    // "a".
    return Path(path_.substr(0, slash == 0 ? 1 : slash));
  }
  std::string_view root = getRootPath(path_);
  size_t i = path_.size();
  while (i > root.size() && path_[i - 1] == '/') --i;  // trailing slashes
  bool sawName = false;
  while (i > root.size()) {
    if (path_[i - 1] == '/') {
      // The first slash met after a name is where the last element begins, so what lies before it
      // is the parent.
      if (sawName) return NewPath(std::string_view(path_).substr(0, i - 1));
    } else {
      sawName = true;
    }
    --i;
  }
  // No slash came before the last name, or there was no name at all, so the answer is the root; a
  // root is thus its own parent.
  return NewPath(root);
}

// Gives the same answer as comparing with Parent(), but the plain branch works on a view and
// builds no new path. Its cut must stay the same as the one in Parent.
bool Path::HasParent(const Path& parent) const {
  if (isPlain(path_)) {
    const size_t slash = path_.rfind('/');
    if (slash == std::string::npos) return parent.path_.empty();
    return std::string_view(path_).substr(0, slash == 0 ? 1 : slash) == parent.path_;
  }
  return Parent().path_ == parent.path_;
}

// Joins with one slash and drops the leading slashes of `other`, so "a" and "/b" give "a/b". When
// this path is empty, `other` comes back as it is and keeps its root.
Path Path::Append(const Path& other) const {
  if (other.IsEmpty()) return *this;
  if (IsEmpty()) return other;
  if (isPlain(path_) && isPlain(other.path_)) {
    std::string joined;
    const std::string_view rest = other.path_[0] == '/' ? std::string_view(other.path_).substr(1) : other.path_;
    joined.reserve(path_.size() + 1 + rest.size());
    joined.append(path_).push_back('/');
    joined.append(rest);
    return Path(std::move(joined));
  }
  std::string_view q = other.path_;
  while (!q.empty() && q.front() == '/') q.remove_prefix(1);
  std::string joined = path_;
  if (!joined.ends_with('/')) joined.push_back('/');
  joined.append(q);
  // Cleaning resolves a ".." in the joined text, so "a" with "../b" gives "b". Append can
  // therefore leave this path; SafeChild is the variant that refuses to.
  return NewPath(joined);
}

Path Path::NewChild(std::string_view name) const { return Append(NewPath(name)); }

Error ValidateName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") {
    return Error(fmt::format("invalid file name {:?}", std::string(name)));
  }
  for (char c : name) {
    // A backslash is refused as well, because NewPath would turn it into a separator and make two
    // elements of one name.
    if (c == '/' || c == '\\' || c == '\0') {
      return Error(fmt::format("invalid file name {:?}", std::string(name)));
    }
  }
  return {};
}

Error ValidateEntryName(std::string_view name) {
  if (Error e = ValidateName(name)) return e;
  // Read as unsigned; with a signed char the bytes of a UTF-8 name would be negative and count as
  // control characters.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return Error(fmt::format("invalid file name {:?}", std::string(name)));
  }
  // The service keeps names as text: one that is not UTF-8 (an old archive's
  // Latin-1 name) would come back under other bytes and never pair again.
  if (!IsValidUtf8(name)) return Error(fmt::format("file name {:?} is not UTF-8 text", std::string(name)));
  return {};
}

Result<Path> Path::SafeChild(std::string_view name) const {
  if (Error e = ValidateName(name)) return Fail(e);
  // A valid plain name below a plain path (or the empty one) stays below it.
  if ((path_.empty() || isPlain(path_)) && isPlain(name)) return Append(Path(std::string(name)));
  // The tests below complement each other. The empty path is a prefix of any text, so "C:" below
  // it passes IsParentOf and is refused by the comparison of roots. Equality is tested separately
  // because a root counts as its own parent.
  Path child = NewChild(name);
  // A drive-like name ("C:") joined to the empty root would become a root of
  // its own; the parent test catches that and anything else that escapes.
  if (child.Equal(*this) || !IsParentOf(child) || !child.GetRootPath().Equal(GetRootPath())) {
    return Fail(fmt::format("file name {:?} leaves {:?}", std::string(name), path_));
  }
  return child;
}

Path::Children::Children(const Path& parent)
    : parent_(parent), plain_(parent.path_.empty() || isPlain(parent.path_)) {}

// The plain case of SafeChild, with the parent's part known plain.
Result<Path> Path::Children::SafeChild(std::string_view name, bool* nameIsLast) const {
  // The flag is optional and turns true only on the plain branch, where the result ends in exactly
  // `name`. The general way leaves it false, even if the name did come through unchanged.
  if (nameIsLast) *nameIsLast = false;
  if (!plain_) return parent_.SafeChild(name);
  if (Error e = ValidateName(name)) return Fail(e);
  if (!isPlain(name)) return parent_.SafeChild(name);
  if (nameIsLast) *nameIsLast = true;
  if (parent_.path_.empty()) return Path(std::string(name));
  std::string joined;
  joined.reserve(parent_.path_.size() + 1 + name.size());
  joined.append(parent_.path_).push_back('/');
  joined.append(name);
  return Path(std::move(joined));
}

// Returns the part of this path below `parent`: "a/b/c" without "a" is "b/c". A path that equals
// the parent and one that lies elsewhere under the same kind of root both give the empty path, so
// callers cannot tell these two apart by the result. If the roots differ, the path itself comes
// back.
Path Path::StripParentDir(const Path& parent) const {
  if (isPlain(path_) && (parent.path_.empty() || isPlain(parent.path_))) {
    // The empty parent is the root of a relative tree; "/" and "" differ.
    const bool rooted = path_[0] == '/';
    if (parent.path_.empty() || rooted != (parent.path_[0] == '/')) return *this;
    if (path_ == parent.path_) return Path();
    if (path_.size() > parent.path_.size() && path_[parent.path_.size()] == '/' &&
        path_.compare(0, parent.path_.size(), parent.path_) == 0) {
      return Path(path_.substr(parent.path_.size() + 1));
    }
    return Path();
  }
  if (!NewPath(getRootPath(path_)).Equal(NewPath(getRootPath(parent.path_)))) return StripTailSlash();
  Path P = StripTailSlash();
  Path Q = parent.StripTailSlash();
  std::string r;
  // The rest starts with a slash when Q is an ordinary folder ("a/b" without "a" leaves "/b") and
  // without one when Q is "/", so the next line removes it only where present.
  if (Q.IsParentOf(P) || P.Equal(Q)) r = NewPath(std::string_view(P.path_).substr(Q.path_.size())).path_;
  if (r.starts_with('/')) r.erase(0, 1);
  return Path(std::move(r));
}

std::string Path::GetFileName() const {
  if (isPlain(path_)) {
    const size_t slash = path_.rfind('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
  }
  // Since a root is its own parent, its file name is empty.
  return StripParentDir(Parent()).path_;
}

std::vector<std::string> Path::Components() const {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path_.size()) {
    size_t j = path_.find('/', i);
    if (j == std::string::npos) j = path_.size();
    // Empty pieces are skipped, so the root's slashes and a trailing one add nothing: "//srv/x/"
    // gives "srv" and "x".
    if (j > i) out.emplace_back(path_.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

void to_json(Json& j, const Path& p) { j = Json{{"Path", p.String()}}; }

// Accepts a bare string as well as the object that to_json writes, and cleans the text in both
// cases. An object without a string under "Path" gives the empty path and no error.
void from_json(const Json& j, Path& p) {
  if (j.is_string()) {
    p = NewPath(j.get<std::string>());
    return;
  }
  const Json* f = jsonx::Find(j, "Path");
  p = (f && f->is_string()) ? NewPath(f->get<std::string>()) : Path();
}

std::string RemotePath::String() const { return fmt::format("RemotePath(id:{},path:{})", FileID, Path::String()); }

RemotePath NewRemotePath(Path path, int64_t id) { return RemotePath(std::move(path), id, 0); }
RemotePath NewRemotePathWithVersion(Path path, int64_t id, int64_t version) {
  return RemotePath(std::move(path), id, version);
}

void to_json(Json& j, const RemotePath& p) { to_json(j, p.path()); }
// Only the path is stored in JSON, so the id and version are 0 after reading.
void from_json(const Json& j, RemotePath& p) {
  Path x;
  from_json(j, x);
  p = RemotePath(std::move(x), 0, 0);
}

// Derives the four paths of a child entry from those of its folder. An empty name is replaced by
// `defaultName`, and an empty parent path by the folder's OriginPath. With OriginPath "/a", no
// LocalPath and the local name "x", the child's LocalPath is "/a/x". The remote id and version are
// not inherited, as they belong to the folder.
PathTuple PathTuple::NewChild(std::string_view localName, std::string_view dbName, std::string_view remoteName,
                              std::string_view defaultName) const {
  auto child = [&](const Path& parent, std::string_view name) {
    const Path& base = parent.IsEmpty() ? OriginPath : parent;
    return base.NewChild(name.empty() ? defaultName : name);
  };
  PathTuple t;
  t.OriginPath = child(OriginPath, dbName);
  t.LocalPath = child(LocalPath, localName);
  t.RemotePath = structs::RemotePath(child(RemotePath.path(), remoteName), -1, 0);
  t.TargetPath = child(TargetPath, defaultName);
  return t;
}

namespace {
// Drops root entries and all department entries but the last. Walking from the end makes the first
// department met the one to keep, and the result is then turned back into stack order: root,
// depart A, depart B, c gives B, c. The pointers refer into `stack` and hold only while it is
// unchanged.
std::vector<const PathStackTuple*> KeptEntries(const PathStack& stack) {
  std::vector<const PathStackTuple*> kept;
  bool departKept = false;
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    if (it->FileType == PathFileTypeRoot) continue;
    if (it->FileType == PathFileTypeDepart) {
      if (departKept) continue;
      departKept = true;
    }
    kept.push_back(&*it);
  }
  return {kept.rbegin(), kept.rend()};
}
}  // namespace

// Joins the kept names as text and cleans the whole, so names are not checked: "a", "..", "b"
// gives "/b". An empty stack gives "/".
Path PathStackPath(const PathStack& stack) {
  std::string text = "/";
  bool first = true;
  for (const PathStackTuple* e : KeptEntries(stack)) {
    if (!first) text.push_back('/');
    text += e->Name;
    first = false;
  }
  return NewPath(text);
}

// Builds the same path one name at a time through SafeChild, so a name such as ".." or one with a
// slash ends in an error instead of changing the path's shape.
Result<Path> PathStackSafePath(const PathStack& stack) {
  Path p = NewPath("/");
  for (const PathStackTuple* e : KeptEntries(stack)) {
    auto next = p.SafeChild(e->Name);
    if (!next) return Fail(next.error());
    p = *next;
  }
  return p;
}

}  // namespace orvane::structs
