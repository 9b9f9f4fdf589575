// bench-count-collector: the receiving end of the daemon benchmark. It takes
// HTTP POSTs on any path, answers 200 at once and counts the values in the
// body, for both writers the benchmark compares: write_vorlan's events back
// to back (one value each) and write_http's JSON (an array of value lists,
// each with a "values" array). It checks nothing else, so that it stays out
// of the way of the daemon it serves; the local collector (vorlan-collector)
// is the strict one.
//
//   bench-count-collector [--port N] [--ready-file FILE]
//   GET /count   {"requests":R,"bytes":B,"values":V,"unreadable":U}
//   POST /reset  counts back to zero
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

std::atomic<long> requests{0}, bytes{0}, values{0}, unreadable{0};

// The values of one body, or -1 when it is neither form. A scan of the JSON
// structure that knows strings, so that no name can be taken for structure.
long count_values(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return 0;
  bool events = body[i] == '{';  // write_vorlan: objects back to back
  if (!events && body[i] != '[') return -1;
  long count = 0;
  int depth = 0, values_depth = -1;
  long commas = 0;
  bool in_values_item = false;
  std::string_view last_string;
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '"') {
      size_t start = ++i;
      for (; i < body.size() && body[i] != '"'; ++i)
        if (body[i] == '\\') ++i;
      if (i >= body.size()) return -1;
      last_string = body.substr(start, i - start);
      continue;
    }
    switch (c) {
      case '{':
        if (events && depth == 0) ++count;
        ++depth;
        break;
      case '[':
        ++depth;
        if (!events && last_string == "values" && values_depth < 0) {
          values_depth = depth;
          commas = 0;
          in_values_item = false;
        }
        break;
      case '}':
      case ']':
        if (depth == values_depth) {
          count += in_values_item ? commas + 1 : 0;
          values_depth = -1;
        }
        if (--depth < 0) return -1;
        last_string = {};
        break;
      case ',':
        if (depth == values_depth) ++commas;
        last_string = {};
        break;
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ':':
        break;
      default:
        if (depth == values_depth) in_values_item = true;
        break;
    }
  }
  return depth == 0 ? count : -1;
}

httplib::Server *server = nullptr;

void stop(int) {
  if (server != nullptr) server->stop();
}

}  // namespace

int main(int argc, char **argv) {
  int port = 0;
  std::string ready_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = atoi(argv[++i]);
    } else if (a == "--ready-file" && i + 1 < argc) {
      ready_file = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [--port N] [--ready-file FILE]\n", argv[0]);
      return 2;
    }
  }
  httplib::Server svr;
  server = &svr;
  // The writers keep their connection open: so should the collector, or the
  // daemon would pay for new connections the comparison is not about.
  svr.set_keep_alive_max_count(1000000);
  svr.set_keep_alive_timeout(60);
  // Read through a content reader: write_vorlan posts with curl's default
  // content type, form-encoded, which the library would otherwise parse as
  // a form and refuse above 8 KiB.
  svr.Post(".*", [](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &reader) {
    if (req.path == "/reset") {
      requests = bytes = values = unreadable = 0;
      res.status = 200;
      return;
    }
    std::string body;
    reader([&](const char *data, size_t size) {
      body.append(data, size);
      return true;
    });
    long n = count_values(body);
    requests.fetch_add(1);
    // The bytes as they came over the wire: a gzip body arrives inflated.
    long wire = static_cast<long>(body.size());
    if (req.has_header("Content-Length")) wire = std::stol(req.get_header_value("Content-Length"));
    bytes.fetch_add(wire);
    if (n < 0) unreadable.fetch_add(1);
    else values.fetch_add(n);
    res.status = 200;
  });
  svr.Get("/count", [](const httplib::Request &, httplib::Response &res) {
    res.set_content("{\"requests\":" + std::to_string(requests.load()) + ",\"bytes\":" + std::to_string(bytes.load()) +
                        ",\"values\":" + std::to_string(values.load()) +
                        ",\"unreadable\":" + std::to_string(unreadable.load()) + "}",
                    "application/json");
  });
  signal(SIGTERM, stop);
  signal(SIGINT, stop);
  int bound = port == 0 ? svr.bind_to_any_port("127.0.0.1") : (svr.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    fprintf(stderr, "bench-count-collector: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  if (!ready_file.empty()) {
    std::string tmp = ready_file + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr || fprintf(f, "%d\n", bound) < 0 || fclose(f) != 0 || rename(tmp.c_str(), ready_file.c_str()) != 0) {
      fprintf(stderr, "bench-count-collector: cannot write %s\n", ready_file.c_str());
      return 1;
    }
  }
  svr.listen_after_bind();
  return 0;
}
