// The compiled-in page: every file under api/frontend/ is in the tree with the
// same bytes, and the tree holds nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "api/api.h"

namespace vantro::api {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line ends as they are on disk, which the byte comparison needs. A file that
// cannot be opened reads as empty.
std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FrontendTree, EmbeddedBytesEqualTheSourceTree) {
  // Paths are taken relative to api/, one level above the page, so they begin with "frontend" as
  // the tree's own do.
  const fs::path root = fs::path(VANTRO_SOURCE_DIR) / "api";
  const http::FileSystem& tree = Frontend();
  size_t files = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root / "frontend")) {
    // The generic form has forward slashes on every platform, as the tree's paths have.
    std::string rel = fs::relative(e.path(), root).generic_string();
    // Names with a leading dot are not expected in the tree, so they are passed over before the
    // lookup.
    if (e.path().filename().string().starts_with('.')) continue;
    SCOPED_TRACE(rel);
    std::optional<http::FileInfo> info = tree.Stat(rel);
    ASSERT_TRUE(info.has_value()) << "not embedded: rebuild after adding files";
    EXPECT_EQ(info->name, e.path().filename().string());
    EXPECT_EQ(info->isDir, e.is_directory());
    if (e.is_regular_file()) {
      ++files;
      // Compare lengths first so a mismatch does not print a megabyte.
      std::string disk = ReadWhole(e.path());
      ASSERT_EQ(info->content.size(), disk.size());
      EXPECT_TRUE(info->content == disk);
    }
  }
  // Guards against a loop that found nothing and so compared nothing; nine is the number of files
  // listed in the next test.
  EXPECT_GE(files, 9u);
}

TEST(FrontendTree, HoldsThePageFiles) {
  const http::FileSystem& tree = Frontend();
  // The empty path and "/" both name the level above frontend, and one leading slash makes no
  // difference.
  const std::set<std::string> dirs = {"",           "/", "frontend", "/frontend", "frontend/css",
                                      "frontend/js"};
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    auto info = tree.Stat(dir);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->isDir);
    EXPECT_TRUE(info->content.empty());
  }
  for (const char* file :
       {"frontend/index.html", "frontend/css/bootstrap.min.css",
        "frontend/css/bootstrap.min.css.map", "frontend/js/bootstrap.min.js",
        "frontend/js/bootstrap.min.js.map", "frontend/js/certs.js", "frontend/js/create_cert.js",
        "frontend/js/rootcrt.js", "frontend/js/theme.js"}) {
    SCOPED_TRACE(file);
    // Looked up with a leading slash here and without one in the test above, so both spellings are
    // covered for files.
    auto info = tree.Stat(std::string("/") + file);
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(info->isDir);
    EXPECT_FALSE(info->content.empty());
  }
  EXPECT_EQ(tree.Stat("/frontend/css/bootstrap.min.css")->name, "bootstrap.min.css");
}

TEST(FrontendTree, LooksUpExactPathsOnly) {
  const http::FileSystem& tree = Frontend();
  // Stat does no cleaning: a trailing or doubled slash, a dot segment or another letter case finds
  // nothing. Requests such as "/js/certs.js/" work only because the handler tidies the path before
  // it asks the tree.
  for (const char* path :
       {"index.html", "frontend/", "frontend//css", "frontend/./css", "frontend/js/../index.html",
        "Frontend/index.html", "frontend/css/x", "//frontend"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(tree.Stat(path).has_value());
  }
}

}  // namespace
}  // namespace vantro::api
