#include "testkit/package_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/bytes.h"
#include "base/hash.h"
#include "companion/cspwire/json_writer.h"

namespace testkit {
namespace {

base::Error writeFile(const std::string& path, std::string_view contents, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::filesystem::remove(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  if (!out) return base::Error::New("package tree: cannot write " + path);
  if (::chmod(path.c_str(), mode) != 0) return base::Error::New("package tree: chmod " + path);
  return {};
}

std::string sha256Hex(std::string_view data) {
  return base::ToHex(base::crypto::Sha256(base::AsBytes(data)));
}

}  // namespace

PackageTree::PackageTree(std::string root) : root_(std::move(root)) {
  Program(python, "#!/bin/sh\nexit 0\n");
  File(core, "print('core')\n");
}

void PackageTree::addRootOf(std::string_view path) {
  const std::string first(path.substr(0, path.find('/')));
  if (std::find(roots.begin(), roots.end(), first) == roots.end()) roots.push_back(first);
}

PackageTree::Entry& PackageTree::File(std::string_view path, std::string_view contents,
                                      mode_t mode) {
  Remove(path);
  addRootOf(path);
  Entry e;
  e.path = path;
  e.contents = contents;
  e.mode = mode;
  entries.push_back(std::move(e));
  return entries.back();
}

PackageTree::Entry& PackageTree::Program(std::string_view path, std::string_view contents) {
  return File(path, contents, 0755);
}

PackageTree::Entry& PackageTree::Symlink(std::string_view path, std::string_view target) {
  Remove(path);
  addRootOf(path);
  Entry e;
  e.path = path;
  e.type = "symlink";
  e.target = target;
  entries.push_back(std::move(e));
  return entries.back();
}

PackageTree::Entry* PackageTree::Find(std::string_view path) {
  for (Entry& e : entries) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

void PackageTree::Remove(std::string_view path) {
  std::erase_if(entries, [&](const Entry& e) { return e.path == path; });
}

std::string PackageTree::ManifestJSON() const {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("format");
  w.String(format);
  w.Key("platform");
  w.String(platform);
  w.Key("source_commit");
  w.String(sourceCommit);
  w.Key("python");
  w.String(python);
  w.Key("core");
  w.String(core);
  w.Key("roots");
  w.StringArray(roots);
  w.Key("files");
  w.BeginArray();
  for (const Entry& e : entries) {
    if (!e.listed) continue;
    const bool file = e.type == "file";
    w.BeginObject();
    w.Key("path");
    w.String(e.path);
    w.Key("type");
    w.String(e.type);
    w.Key("bytes");
    w.Int(e.bytes.value_or(file ? static_cast<std::int64_t>(e.contents.size()) : 0));
    w.Key("sha256");
    w.String(e.sha256.value_or(file ? sha256Hex(e.contents) : ""));
    w.Key("executable");
    w.Bool(e.executable.value_or(file && (e.mode & 0111) != 0));
    w.Key("target");
    w.String(e.manifestTarget.value_or(file ? "" : e.target));
    w.EndObject();
  }
  w.EndArray();
  w.Key("product_public_trust_sha256");
  w.String(productPublicTrustSHA256);
  w.Key("product_realm");
  w.String(productRealm);
  if (macOSMediaPreflight) {
    w.Key("macos_media_preflight");
    w.Bool(*macOSMediaPreflight);
  }
  w.EndObject();
  return out;
}

base::Error PackageTree::Write() {
  std::error_code ec;
  std::filesystem::create_directories(root_, ec);
  if (ec) return base::Error::New("package tree: cannot make " + root_);
  for (const std::string& r : roots) std::filesystem::create_directories(PathOf(r), ec);
  for (const Entry& e : entries) {
    if (!e.onDisk) continue;
    const std::string path = PathOf(e.path);
    if (e.type == "symlink") {
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
      std::filesystem::remove(path, ec);
      if (::symlink(e.target.c_str(), path.c_str()) != 0) {
        return base::Error::New("package tree: symlink " + path);
      }
    } else if (base::Error err = writeFile(path, e.contents, e.mode)) {
      return err;
    }
  }
  const std::string manifest = manifestOverride.value_or(ManifestJSON());
  if (base::Error err = writeFile(ManifestPath(), manifest, 0644)) return err;
  manifestSHA256_ = sha256Hex(manifest);
  return {};
}

}  // namespace testkit
