// Runs the streaming prune of a PLINK set once on the calling thread and
// prints the kept and total rows with the thread's CPU time, for profiling
// the streamed path apart from the interpreter (bench/ld_plink.py times the
// Python call against the peer tools).
//   usage: bench_ld_stream_prune src_prefix out_prefix [window_variants] [step] [r2]
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "stats/ld_prune_plink.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s src_prefix out_prefix [window_variants] [step] [r2]\n", argv[0]);
    return 2;
  }
  qv::LdPruneWindow w;
  w.window_variants = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 50;
  w.step_variants = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 5;
  w.r2_threshold = argc > 5 ? std::strtod(argv[5], nullptr) : 0.2;
  qv::NoProgress progress;
  timespec t0, t1;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  auto r = qv::stream_prune_plink(argv[1], argv[2], w, progress, 0);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  if (!r.ok()) {
    std::fprintf(stderr, "%s\n", r.error().msg.c_str());
    return 1;
  }
  std::printf("kept %llu of %llu, cpu %.3f s\n", static_cast<unsigned long long>(r.value().first),
              static_cast<unsigned long long>(r.value().second),
              double(t1.tv_sec - t0.tv_sec) + 1e-9 * double(t1.tv_nsec - t0.tv_nsec));
  return 0;
}
