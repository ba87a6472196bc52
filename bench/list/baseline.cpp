// Baselines for bench/list, measured in the same run as the listing:
//   baseline read STORE ROUNDS     reads every NAME/NAME.crt twice and every
//                                  NAME/NAME.key once, as the listing does
//   baseline openssl STORE ROUNDS  reads every NAME/NAME.crt and parses it with
//                                  OpenSSL's PEM_read_bio_X509
// Prints the median microseconds of one pass over the store.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string ReadWhole(const std::string& path) {
  std::string data;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

std::vector<std::string> Names(const std::string& store) {
  std::vector<std::string> names;
  DIR* d = ::opendir(store.c_str());
  if (d == nullptr) {
    std::perror(store.c_str());
    std::exit(1);
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == ".." || n == "root" || n == ".git" || e->d_type != DT_DIR) continue;
    names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

size_t ReadPass(const std::string& store, const std::vector<std::string>& names) {
  size_t total = 0;
  for (const std::string& n : names) {
    std::string base = store + "/" + n + "/" + n;
    total += ReadWhole(base + ".crt").size();
    total += ReadWhole(base + ".key").size();
    total += ReadWhole(base + ".crt").size();
  }
  return total;
}

size_t OpensslPass(const std::string& store, const std::vector<std::string>& names) {
  size_t parsed = 0;
  for (const std::string& n : names) {
    std::string pem = ReadWhole(store + "/" + n + "/" + n + ".crt");
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (x != nullptr) ++parsed;
    X509_free(x);
    BIO_free(bio);
  }
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s read|openssl STORE ROUNDS\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1], store = argv[2];
  int rounds = std::atoi(argv[3]);
  std::vector<std::string> names = Names(store);
  std::vector<double> us;
  size_t sink = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    // Directory listing is part of both costs.
    names = Names(store);
    sink += mode == "openssl" ? OpensslPass(store, names) : ReadPass(store, names);
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%.1f\n", us[us.size() / 2]);
  if (sink == 0) std::fprintf(stderr, "nothing read\n");
  return 0;
}
