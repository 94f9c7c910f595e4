// Finding one header field: CHttpInfoParser::QueryInfo of the last field of
// a 387-byte 206 response head with 11 fields, against llhttp parsing the
// whole head with field and value callbacks that pick out the same field.
// Both copy the value out.
#include <benchmark/benchmark.h>
#include <llhttp.h>
#include <strings.h>

#include <string>

#include "bench/http/interleave.h"
#include "quendal/http_info_parser.h"

namespace {

const char kField[] = "Content-Range";

std::string Head() {
  std::string head =
      "HTTP/1.1 206 Partial Content\r\n"
      "Server: test/1.0\r\n"
      "Date: Mon, 01 Jan 2024 00:00:00 GMT\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Length: 900\r\n"
      "Last-Modified: Sun, 31 Dec 2023 23:59:59 GMT\r\n"
      "Connection: keep-alive\r\n"
      "ETag: \"65920a3f-3e8\"\r\n"
      "Accept-Ranges: bytes\r\n"
      "Cache-Control: max-age=3600\r\n";
  const std::string last = "Content-Range: bytes 100-999/1000\r\n\r\n";
  // The tenth field pads the head to 387 bytes.
  const std::string pad = "X-Request-Id: \r\n";
  head += "X-Request-Id: " + std::string(387 - head.size() - last.size() - pad.size(), 'r') +
          "\r\n" + last;
  return head;
}

void Quendal(benchmark::State& state) {
  const std::string text = Head();
  if (text.size() != 387) state.SkipWithError("head is not 387 bytes");
  const halvik::av::qd::strutf8 head(text.data(), static_cast<uint32_t>(text.size()));
  for (auto _ : state) {
    halvik::av::qd::strutf8 value;
    if (!halvik::av::CHttpInfoParser::QueryInfo(head, kField, value)) state.SkipWithError("miss");
    benchmark::DoNotOptimize(value.data());
  }
}

struct Lookup {
  bool wanted = false;
  std::string value;
};

int OnField(llhttp_t* p, const char* at, size_t len) {
  Lookup* l = static_cast<Lookup*>(p->data);
  l->wanted = len == sizeof(kField) - 1 && strncasecmp(at, kField, len) == 0;
  return 0;
}

int OnValue(llhttp_t* p, const char* at, size_t len) {
  Lookup* l = static_cast<Lookup*>(p->data);
  if (l->wanted) l->value.assign(at, len);
  return 0;
}

void Llhttp(benchmark::State& state) {
  const std::string head = Head();
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_header_field = OnField;
  settings.on_header_value = OnValue;
  for (auto _ : state) {
    Lookup lookup;
    llhttp_t parser;
    llhttp_init(&parser, HTTP_RESPONSE, &settings);
    parser.data = &lookup;
    if (llhttp_execute(&parser, head.data(), head.size()) != HPE_OK || lookup.value.empty())
      state.SkipWithError("llhttp failed");
    benchmark::DoNotOptimize(lookup.value.data());
  }
}

}  // namespace

int main(int argc, char** argv) {
  qdbench::PairRegistry::Get().Add({"query_last_field", "llhttp", true, 1.0}, Quendal, Llhttp);
  return qdbench::RunPairs(argc, argv);
}
