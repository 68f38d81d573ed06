/*
 * Turns a short text such as "A/a1 = 4*a; B/" into a Tree, and moves trees between memory, text
 * and disk. ParseTree cuts the text into items, checks each path and expands its content;
 * WriteDirTree and ReadDirTree carry a tree to a folder and back. TreeDiff compares two trees and
 * renders what differs through the same routine as Render, giving an empty string when they agree.
 * Parent folders are filled in by PutDir and PutFile, so a tree built through them lists the
 * folders its files need.
 */
#include "testing/fakeremote/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "sdk/digest.h"

namespace orvane::fakeremote {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits on ";" and newlines outside quotes, dropping "#" comments.
Result<std::vector<std::string>> items(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, comment = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (comment) {
      // The newline that ends a comment is not skipped but falls through, where it ends the item
      // like any other newline.
      if (c == '\n') comment = false;
      else continue;
    }
    if (quoted) {
      cur.push_back(c);
      // An escaped character is copied together with its backslash, so an escaped quote does not
      // end the string. ExpandContent takes the backslash out later.
      if (c == '\\' && i + 1 < text.size()) {
        cur.push_back(text[++i]);
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '#') {
      comment = true;
      // Treating the sign as a newline closes the item before it: "A/ # note" yields "A/".
      c = '\n';
    }
    if (c == ';' || c == '\n') {
      if (!trim(cur).empty()) out.emplace_back(trim(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (quoted) return Fail("unterminated quote in: " + cur);
  if (!trim(cur).empty()) out.emplace_back(trim(cur));
  return out;
}

Result<int64_t> count(std::string_view n) {
  int64_t mult = 1;
  if (!n.empty() && (n.back() == 'K' || n.back() == 'k')) mult = 1024, n.remove_suffix(1);
  else if (!n.empty() && (n.back() == 'M' || n.back() == 'm')) mult = 1024 * 1024, n.remove_suffix(1);
  // Twelve digits at most keep the product within 64 bits: 999999999999 times 1048576 is about
  // 1.05e18, below the limit of about 9.22e18.
  if (n.empty() || n.size() > 12) return Fail("bad count");
  int64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return Fail("bad count");
    v = v * 10 + (c - '0');
  }
  return v * mult;
}

// One step of the SplitMix64 generator. It advances the caller's state, so repeated calls give a
// sequence fixed by the starting value; the unsigned arithmetic is meant to wrap.
uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A path of the text form: no leading "/", no empty, "." or ".." parts.
Result<std::string> cleanPath(std::string_view p) {
  if (p.empty() || p.front() == '/') return Fail("bad path '" + std::string(p) + "'");
  std::string out;
  size_t start = 0;
  // The bound includes the end of the string so that a trailing slash gives an empty last part and
  // is refused: for "A/" the second round starts at 2, the length.
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return Fail("bad path '" + std::string(p) + "'");
    if (!out.empty()) out.push_back('/');
    out.append(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Escapes quotes and backslashes so that ExpandContent reads the same bytes back.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string renderEntry(const std::string& path, const TreeEntry& e, bool withAttrs,
                        const std::map<std::string, std::string>* only) {
  std::string line = e.dir ? path + "/" : path + " = " + DescribeContent(e.content);
  for (const auto& [k, v] : e.attrs) {
    // Without withAttrs, an attribute is shown only if its key is in the given map; a null map
    // shows none.
    if (!withAttrs && (only == nullptr || only->count(k) == 0)) continue;
    line += " " + k + "=" + v;
  }
  return line;
}

}  // namespace

const TreeEntry* Tree::Find(const std::string& path) const {
  auto it = entries.find(path);
  return it == entries.end() ? nullptr : &it->second;
}

void Tree::PutDir(const std::string& path, std::map<std::string, std::string> attrs) {
  // Adds each missing parent, for A/B/c first A and then A/B. try_emplace leaves a parent that is
  // already there, with its attributes, as it is.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    entries.try_emplace(path.substr(0, slash), TreeEntry{true, "", {}});
  }
  // An existing folder keeps its other attributes and the new ones are merged in; an existing file
  // at this path becomes a folder.
  TreeEntry& e = entries[path];
  e.dir = true;
  e.content.clear();
  for (auto& [k, v] : attrs) e.attrs[k] = std::move(v);
}

void Tree::PutFile(const std::string& path, std::string content, std::map<std::string, std::string> attrs) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos) PutDir(path.substr(0, slash));
  // Unlike PutDir this replaces the whole entry, old attributes included.
  entries[path] = TreeEntry{false, std::move(content), std::move(attrs)};
}

std::string Tree::Render(bool withAttrs) const {
  std::string out;
  for (const auto& [path, e] : entries) out += renderEntry(path, e, withAttrs, nullptr) + "\n";
  return out;
}

Result<std::string> ExpandContent(std::string_view item) {
  item = trim(item);
  if (item.size() >= 2 && item.front() == '"' && item.back() == '"') {
    std::string out;
    for (size_t i = 1; i + 1 < item.size(); ++i) {
      // The escape is honoured only if another character follows before the closing quote, so the
      // closing quote is not taken as content.
      if (item[i] == '\\' && i + 2 < item.size()) ++i;
      out.push_back(item[i]);
    }
    return out;
  }
  if (size_t star = item.find('*'); star != std::string_view::npos) {
    auto n = count(item.substr(0, star));
    // Exactly one character must follow the star: in "4*a" the star is at 1 and the length is 3.
    // The star is looked for before the tilde, so a seed cannot contain one.
    if (!n || item.size() != star + 2) return Fail("bad content '" + std::string(item) + "'");
    return std::string(static_cast<size_t>(*n), item[star + 1]);
  }
  if (size_t tilde = item.find('~'); tilde != std::string_view::npos) {
    // The size used when nothing stands before the tilde: "~x" gives 64 bytes, "1K~x" gives 1024.
    int64_t n = 64;
    if (tilde > 0) {
      auto c = count(item.substr(0, tilde));
      if (!c) return Fail("bad content '" + std::string(item) + "'");
      n = *c;
    }
    std::string_view seedText = item.substr(tilde + 1);
    if (seedText.empty()) return Fail("bad content '" + std::string(item) + "'");
    uint64_t seed = 1469598103934665603ULL;
    // Folds the seed text into the generator's start value, so the same text gives the same bytes
    // in every run.
    for (char c : seedText) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    std::string out(static_cast<size_t>(n), '\0');
    for (size_t i = 0; i < out.size(); i += 8) {
      uint64_t r = splitmix(seed);
      // Takes eight bytes from each number, lowest first by shifting, so the result does not
      // depend on the machine's byte order. For a size of 10 the second round fills just two
      // bytes.
      for (size_t k = 0; k < 8 && i + k < out.size(); ++k) out[i + k] = static_cast<char>(r >> (8 * k));
    }
    return out;
  }
  return Fail("bad content '" + std::string(item) + "' (use \"text\", N*c or N~seed)");
}

std::string DescribeContent(const std::string& bytes) {
  // Two or more equal visible characters become a count, so "aaaa" reads 4*a. A single character,
  // and a run of spaces or quotes, go to the quoted form below.
  if (bytes.size() >= 2 && bytes.find_first_not_of(bytes[0]) == std::string::npos &&
      bytes[0] > ' ' && bytes[0] < 127 && bytes[0] != '"') {
    return std::to_string(bytes.size()) + "*" + bytes[0];
  }
  bool printable = bytes.size() <= 60;
  for (char c : bytes) printable = printable && c >= ' ' && c < 127;
  if (printable) return quote(bytes);
  // Long or unprintable content is shortened to its size and part of a digest. This form is for
  // messages; ExpandContent does not accept it.
  return "<" + std::to_string(bytes.size()) + " bytes md5:" + sdk::Md5Hex(bytes).substr(0, 8) + ">";
}

Result<Tree> ParseTree(std::string_view text) {
  auto list = items(text);
  if (!list) return Fail(list.error());
  Tree t;
  for (const std::string& item : *list) {
    size_t eq = std::string::npos;
    bool quoted = false;
    for (size_t i = 0; i < item.size() && eq == std::string::npos; ++i) {
      if (item[i] == '"') quoted = !quoted;
      if (item[i] == '=' && !quoted) eq = i;
    }
    std::string_view firstToken = std::string_view(item).substr(0, item.find_first_of(" \t"));
    // An equals sign alone does not make a file: in "A/ k=v" the first token ends with a slash, so
    // the sign belongs to an attribute.
    if (eq == std::string::npos || firstToken.ends_with("/")) {
      // "A/" or "A/ attr=v"; a folder name with spaces has no attributes.
      std::string_view rest = item;
      // With no equals sign the whole item is the path, which is what allows spaces in a folder
      // name.
      size_t sp = eq == std::string::npos ? std::string_view::npos : rest.find_first_of(" \t");
      std::string_view path = rest.substr(0, sp);
      if (!path.ends_with("/")) return Fail("a folder ends with '/', a file has '= CONTENT': '" + item + "'");
      path.remove_suffix(1);
      auto p = cleanPath(path);
      if (!p) return Fail(p.error());
      std::map<std::string, std::string> attrs;
      if (sp != std::string_view::npos) {
        std::istringstream in{std::string(rest.substr(sp))};
        for (std::string a; in >> a;) {
          size_t e = a.find('=');
          if (e == std::string::npos || e == 0) return Fail("bad attribute '" + a + "' in '" + item + "'");
          attrs[a.substr(0, e)] = a.substr(e + 1);
        }
      }
      // A folder may be named again, or after a file below it has already created it; its
      // attributes are then merged.
      if (const TreeEntry* old = t.Find(*p); old != nullptr && !old->dir) return Fail("'" + *p + "' given twice");
      t.PutDir(*p, std::move(attrs));
      continue;
    }
    auto p = cleanPath(trim(std::string_view(item).substr(0, eq)));
    if (!p) return Fail(p.error());
    std::string_view rest = trim(std::string_view(item).substr(eq + 1));
    // The content is the first token, or a whole quoted string.
    size_t end = 0;
    if (!rest.empty() && rest.front() == '"') {
      for (end = 1; end < rest.size() && rest[end] != '"'; ++end) {
        // Steps over the escaped character, so the search stops at the real closing quote.
        if (rest[end] == '\\') ++end;
      }
      ++end;
    } else {
      end = rest.find(' ');
      if (end == std::string_view::npos) end = rest.size();
    }
    auto content = ExpandContent(rest.substr(0, end));
    if (!content) return Fail(content.error().Message() + " in '" + item + "'");
    std::map<std::string, std::string> attrs;
    std::istringstream in{std::string(rest.substr(std::min(end, rest.size())))};
    for (std::string a; in >> a;) {
      size_t e = a.find('=');
      if (e == std::string::npos || e == 0) return Fail("bad attribute '" + a + "' in '" + item + "'");
      attrs[a.substr(0, e)] = a.substr(e + 1);
    }
    if (t.Has(*p)) return Fail("'" + *p + "' given twice");
    // Catches "A = 1*a; A/b = 1*b". In the opposite order PutFile has already added the folder A,
    // so the check above refuses the file A as given twice.
    for (const auto& [other, e] : t.entries) {
      if (!e.dir && p->starts_with(other + "/")) return Fail("'" + other + "' is a file and a folder");
    }
    t.PutFile(*p, std::move(*content), std::move(attrs));
  }
  return t;
}

// Walks both trees side by side, which relies on entries being sorted by path: the smaller path is
// missing on the other side, and equal paths are compared. For "c = 3*c" against "c = 2*z" the
// result is "- c = 3*c" and "+ c = 2*z".
std::string TreeDiff(const Tree& expected, const Tree& actual) {
  std::string out;
  auto e = expected.entries.begin(), a = actual.entries.begin();
  while (e != expected.entries.end() || a != actual.entries.end()) {
    if (a == actual.entries.end() || (e != expected.entries.end() && e->first < a->first)) {
      out += "- " + renderEntry(e->first, e->second, true, nullptr) + "\n";
      ++e;
    } else if (e == expected.entries.end() || a->first < e->first) {
      out += "+ " + renderEntry(a->first, a->second, false, nullptr) + "\n";
      ++a;
    } else {
      bool same = e->second.dir == a->second.dir && e->second.content == a->second.content;
      // Only attributes the expected entry names are compared, so extra ones on the actual side,
      // such as an inode, make no difference.
      for (const auto& [k, v] : e->second.attrs) {
        auto it = a->second.attrs.find(k);
        same = same && it != a->second.attrs.end() && it->second == v;
      }
      if (!same) {
        out += "- " + renderEntry(e->first, e->second, true, nullptr) + "\n";
        // Shows the actual values of just the attributes that were expected, to keep the two lines
        // comparable.
        out += "+ " + renderEntry(a->first, a->second, false, &e->second.attrs) + "\n";
      }
      ++e;
      ++a;
    }
  }
  return out;
}

Result<Tree> ReadDirTree(const std::string& root, bool withAttrs) {
  Tree t;
  // Folders still to be read, relative to the root, with the empty string for the root itself. The
  // order of the visits does not matter, as the tree sorts its entries.
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return Fail("opendir " + dir + ": " + std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* de = readdir(d)) {
      std::string n = de->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    // The names are collected first so that the folder is closed before its entries are read, and
    // no error return below can leak the handle.
    closedir(d);
    for (const std::string& n : names) {
      std::string childRel = rel.empty() ? n : rel + "/" + n;
      std::string full = root + "/" + childRel;
      struct stat st;
      // lstat does not follow links, so a symbolic link ends up as an "other" entry instead of its
      // target. An entry that vanishes after being listed fails the whole read.
      if (lstat(full.c_str(), &st) != 0) return Fail("stat " + full + ": " + std::strerror(errno));
      std::map<std::string, std::string> attrs;
      if (withAttrs) {
        attrs["mtime"] = std::to_string(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
        attrs["inode"] = std::to_string(st.st_ino);
      }
      if (S_ISDIR(st.st_mode)) {
        t.PutDir(childRel, std::move(attrs));
        todo.push_back(childRel);
      } else if (S_ISREG(st.st_mode)) {
        std::ifstream in(full, std::ios::binary);
        if (!in) return Fail("open " + full);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        t.PutFile(childRel, std::move(bytes), std::move(attrs));
      } else {
        attrs["kind"] = "other";
        t.PutFile(childRel, "?", std::move(attrs));
      }
    }
  }
  return t;
}

// Adds to what is on disk: entries not in the tree stay, existing files are overwritten in place,
// and attributes are not applied. It stops at the first error, leaving what was written so far.
Error WriteDirTree(const std::string& root, const Tree& tree) {
  for (const auto& [path, e] : tree.entries) {
    std::string full = root + "/" + path;
    std::error_code ec;
    if (e.dir) {
      std::filesystem::create_directories(full, ec);
      if (ec) return Error("mkdir " + full + ": " + ec.message());
      continue;
    }
    std::filesystem::create_directories(std::filesystem::path(full).parent_path(), ec);
    if (ec) return Error("mkdir for " + full + ": " + ec.message());
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return Error("create " + full + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < e.content.size()) {
      ssize_t n = ::write(fd, e.content.data() + done, e.content.size() - done);
      if (n < 0) {
        // Saved because close may change errno before the message is built.
        int err = errno;
        ::close(fd);
        return Error("write " + full + ": " + std::strerror(err));
      }
      // write may take fewer bytes than asked, so the loop goes on from where it stopped.
      done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return Error("close " + full + ": " + std::strerror(errno));
  }
  return {};
}

// For A/B/c this gives A/B and NameOf gives c; for a top-level c the parent is the empty string,
// which stands for the root.
std::string ParentOf(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? "" : path.substr(0, s);
}

std::string NameOf(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

}  // namespace orvane::fakeremote
