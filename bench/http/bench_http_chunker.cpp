// Decoding a chunked body of 1 MiB, fed in 10240-byte pieces: the Chunker
// writing through a response data writer on /dev/null, against llhttp
// parsing the same response with a body callback that copies into a
// 512000-byte buffer (the size of the writer's cache). Chunks of 16 KiB,
// 1 KiB and 64 bytes. The sides run in turns (support/compare.h).
#include <benchmark/benchmark.h>
#include <llhttp.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "quendal/http_chunker.h"
#include "quendal/http_data_writer.h"
#include "support/compare.h"

namespace {

constexpr size_t kPayload = 1 << 20;
constexpr size_t kPiece = 10240;
constexpr size_t kSinkSize = 512000;
const char kHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

std::string ChunkedBody(size_t chunk) {
  std::string out;
  std::string data(chunk, 'd');
  for (size_t done = 0; done < kPayload; done += chunk) {
    char line[32];
    snprintf(line, sizeof(line), "%zx\r\n", chunk);
    out += line;
    out += data;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

struct LlhttpSink {
  char buf[kSinkSize];
  size_t used = 0;
  size_t total = 0;
  bool complete = false;
};

int OnBody(llhttp_t* p, const char* at, size_t len) {
  LlhttpSink* s = static_cast<LlhttpSink*>(p->data);
  while (len > 0) {
    if (s->used == kSinkSize) s->used = 0;  // the buffer is handed on when full
    const size_t n = std::min(len, kSinkSize - s->used);
    memcpy(s->buf + s->used, at, n);
    s->used += n;
    s->total += n;
    at += n;
    len -= n;
  }
  return 0;
}

int OnComplete(llhttp_t* p) {
  static_cast<LlhttpSink*>(p->data)->complete = true;
  return 0;
}

const struct {
  const char* name;
  size_t chunk;
  double goal;  // < 0: none
} kSizes[] = {{"16 KiB", 16384, 0.7}, {"1 KiB", 1024, -1}, {"64 B", 64, 0.3}};

// Argument: the index of the chunk size in kSizes.
void BM_Chunked(benchmark::State& state) {
  const auto& size = kSizes[state.range(0)];
  const std::string body = ChunkedBody(size.chunk);
  halvik::av::HttpResponseDataWriter writer(1);
  if (!writer.OpenFile("/dev/null")) state.SkipWithError("no /dev/null");
  llhttp_settings_t settings;
  llhttp_settings_init(&settings);
  settings.on_body = OnBody;
  settings.on_message_complete = OnComplete;
  static LlhttpSink sink;
  bool ok = true;
  bench::Comparison c(state, std::string("decode 1 MiB in chunks of ") + size.name);
  if (size.goal >= 0) c.Goal(size.goal);
  c.Bytes(kPayload)
      .Loop("quendal", bench::Times([&] {
              halvik::av::Chunker chunker(1);
              bool complete = false;
              for (size_t pos = 0; pos < body.size() && !complete; pos += kPiece) {
                const size_t n = std::min(kPiece, body.size() - pos);
                if (!chunker.Decode(false, body.data() + pos, static_cast<unsigned>(n), &writer,
                                    complete))
                  break;
              }
              ok = complete && ok;
            }))
      .Loop("llhttp", bench::Times([&] {
              llhttp_t parser;
              llhttp_init(&parser, HTTP_RESPONSE, &settings);
              parser.data = &sink;
              sink.complete = false;
              llhttp_execute(&parser, kHead, sizeof(kHead) - 1);
              for (size_t pos = 0; pos < body.size(); pos += kPiece) {
                const size_t n = std::min(kPiece, body.size() - pos);
                if (llhttp_execute(&parser, body.data() + pos, n) != HPE_OK) break;
              }
              ok = sink.complete && ok;
              benchmark::DoNotOptimize(sink.buf);
            }))
      .Run();
  if (!ok) state.SkipWithError("a side did not decode the whole body");
}

}  // namespace

BENCHMARK(BM_Chunked)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

QD_BENCH_THREADED_MAIN()
