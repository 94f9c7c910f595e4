// Every reading form of CBIPack over arbitrary input, attached or copied.
// The first byte says how many of the following bytes are operations; the
// rest is the input. Each operation byte picks a form (low 5 bits), the
// byte-order/advance flag (bit 5) and a value form (bits 6 and 7).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "quendal/bi_pack.h"

using namespace halvik::av;

namespace {

void Check(const CBIPack& p, unsigned inLen) {
  if (p.GetReadPos() > inLen || p.GetBufferByteLeft() < 0) abort();
}

void Run(const uint8_t* ops, size_t nOps, const uint8_t* in, unsigned inLen, unsigned char attach) {
  CBIPack p;
  p.SetBufferIn(in, inLen, attach);
  unsigned char scratch[300];
  for (size_t i = 0; i < nOps; ++i) {
    const unsigned op = ops[i] & 0x1F;
    const unsigned char f = (ops[i] >> 5) & 1;
    const qd::BIPackDataType t = static_cast<qd::BIPackDataType>(ops[i] >> 6);
    unsigned char u8;
    unsigned short u16;
    unsigned u32;
    unsigned long long u64;
    unsigned char* ptr = nullptr;
    unsigned n = ops[i];
    CBIBuffer v;
    tag_bi_str s;
    tag_bi_stru16 w;
    tag_bi_buf b;
    qd::strutf16 q;
    const unsigned pos = p.GetReadPos();
    unsigned char ok = 0;
    switch (op) {
      case 0:
        ok = p.Getuint8(u8, f);
        break;
      case 1:
        ok = p.Getuint16(u16, f, 1);
        break;
      case 2:
        ok = p.Getuint32(u32, f, 1);
        break;
      case 3:
        ok = p.Getuint64(u64, f, f);
        break;
      case 4:
        ok = p.GetBuf(scratch, int(ops[i] % 40), f);
        break;
      case 5:
        ok = p.GetBuf(&ptr, int(ops[i] % 40), f);
        if (ok && (ptr < in || ptr + ops[i] % 40 > in + inLen)) abort();
        break;
      case 6:
        ok = p.GetString(reinterpret_cast<char*>(scratch), int(ops[i] % 40), 0, f);
        break;
      case 7:
        ok = p.GetString(q, int(ops[i] % 40), f, 1);
        break;
      case 8:
        ok = p.GetStrWordLenHead(s, f);
        break;
      case 9:
        ok = p.GetStrWordLenHead(w, f);
        break;
      case 10:
        ok = p.GetBufWordLenHead(b, f);
        break;
      case 11:
        ok = p.GetTLV(u8, v, t, f);
        break;
      case 12:
        ok = p.GetTLV(u16, v, t, f);
        break;
      case 13:
        ok = p.GetTLV(u32, v, t, f);
        break;
      case 14:
        ok = p.GetTLV(u8, &ptr, n, t, f);
        if (ok && n > 0 && (ptr < in || ptr + n > in + inLen)) abort();
        break;
      case 15:
        ok = p.GetTLV(u16, &ptr, n, t, f);
        break;
      case 16:
        ok = p.GetTLV(u32, &ptr, n, t, f);
        break;
      case 17:
        ok = p.JumpByte();
        break;
      case 18:
        ok = p.JumpWord();
        break;
      case 19:
        ok = p.JumpDWord();
        break;
      case 20:
        ok = p.JumpBuf(int(ops[i] % 40));
        break;
      case 21: {
        int d = p.CheckBufEndChar(ops[i]);
        if (d > p.GetBufferByteLeft()) abort();
        break;
      }
      default: {
        unsigned got = 0;
        if (inLen <= sizeof(scratch)) p.CopyDecodeBufferOut(scratch, got);
        break;
      }
    }
    // A refused read leaves the position where it was; only the value forms
    // of GetTLV may have consumed a tag or head before their value failed.
    const bool isTlv = op >= 11 && op <= 16;
    if (!ok && !isTlv && p.GetReadPos() != pos) abort();
    Check(p, inLen);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t nOps = data[0];
  if (nOps > size - 1) nOps = size - 1;
  const uint8_t* ops = data + 1;
  // The input goes into a block of its exact size, so that any read past
  // its end is caught.
  size_t inLen = size - 1 - nOps;
  uint8_t* in = static_cast<uint8_t*>(malloc(inLen > 0 ? inLen : 1));
  if (inLen > 0) memcpy(in, data + 1 + nOps, inLen);
  Run(ops, nOps, in, unsigned(inLen), 1);
  Run(ops, nOps, in, unsigned(inLen), 0);
  free(in);
  return 0;
}
