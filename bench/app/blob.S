// The read-only data of the benchmark's application library: real files that
// the payload script gathered (BENCH_BLOB), so that the library is as large as
// a real one and compresses like one. Without BENCH_BLOB it is empty.
  .section .rdata,"dr"
  .p2align 4
  .globl bench_blob_start
bench_blob_start:
#ifdef BENCH_BLOB
  .incbin BENCH_BLOB
#endif
  .globl bench_blob_end
bench_blob_end:
