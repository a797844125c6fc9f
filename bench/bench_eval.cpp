// Evaluation throughput per shape and path, and fit time, on real fits.
//
// Counters: L (leaves), ns/pt (wall time per point) and xFMA, the time per point over
// the FMA-throughput bound: (fused multiply-adds per point) / (lanes x 2 per cycle) at
// the clock the benchmark library reports.
//
//   quillfern_bench --benchmark_filter='/d11/'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "quillfern.h"

namespace {

// sin(w * s + o) with s = x + 0.7 y + 0.4 z: w and the tolerance set the tree size.
struct Function {
  // Read by function_callback as the number of inputs summed into s and of outputs written; fit
  // also passes both to the library as the shape of the fit.
  int input_dim;
  int output_dim;
  double w;
};

// Sums the weighted inputs in double, then writes output o as sin(w s + o), so each output is the
// same wave shifted by o radians. T is double or float to match the fit entry that calls it.
template <class T>
void function_callback(const T* x, T* y, void* user) {
  const auto* f = static_cast<const Function*>(user);
  double s = 0;
  for (int d = 0; d < f->input_dim; ++d) s += (1.0 - 0.3 * d) * double(x[d]);
  for (int o = 0; o < f->output_dim; ++o) y[o] = T(std::sin(f->w * s + o));
}

// Parameters per value type and input dimension: a tree below 2048 leaves and one above.
struct TreeSize {
  double w, tol;
};
// Rows are input_dim 1 to 3, so input_dim must lie in that range. Columns are small then large,
// with one table for double (d) and one for float (f). Example: float, input_dim 2, large gives w
// 120 and tolerance 1e-4.
template <class T>
TreeSize tree_size(int input_dim, bool large) {
  constexpr bool f64 = std::is_same_v<T, double>;
  static const TreeSize d[3][2] = {
      {{500, 1e-10}, {2000, 1e-10}}, {{30, 1e-6}, {30, 1e-8}}, {{12, 1e-6}, {16, 1e-6}}};
  static const TreeSize f[3][2] = {
      {{1500, 1e-4}, {5000, 1e-4}}, {{30, 1e-4}, {120, 1e-4}}, {{8, 1e-4}, {30, 1e-4}}};
  return (f64 ? d : f)[input_dim - 1][large ? 1 : 0];
}

// Fits over the unit box with the absolute max-norm tolerance, so only w and tol shape the tree.
// Per the header's option notes, max_memory_mib 0 sets no memory cap, so the memory default never
// stops the fit.
template <class T>
quillfern_handle_t* fit(const Function& f, double tol) {
  quillfern_opts_t opts;
  quillfern_default_opts(&opts);
  opts.tol_kind = QUILLFERN_TOL_ABSOLUTE_MAX;
  opts.max_memory_mib = 0;
  // Three bounds cover the largest input_dim the benchmark registers.
  const T lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  // The C interface takes a non-const void*, but the callback only reads the Function back through
  // a const pointer.
  auto* user = const_cast<Function*>(&f);
  if constexpr (std::is_same_v<T, double>)
    return quillfern_fit(&function_callback<T>, f.input_dim, f.output_dim, lo, hi, user, &opts,
                         tol);
  else
    return quillfernf_fit(&function_callback<T>, f.input_dim, f.output_dim, lo, hi, user, &opts,
                          tol);
}

// Redirects std::cout's buffer into a string stream while quillfern_print_stats runs, then
// restores it. It reads the integer after "of which " in the captured text, so "of which 512"
// gives 512. With no such text the count is 0.
std::uint64_t leaf_count(const quillfern_handle_t* h) {
  std::ostringstream captured;
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  quillfern_print_stats(h);
  std::cout.rdbuf(old);
  const std::string text = captured.str();
  const auto at = text.find("of which ");
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 9));
}

// The cached handle is not freed anywhere in this file, so it stays usable for every later
// benchmark of that shape.
struct Fitted {
  quillfern_handle_t* handle = nullptr;
  std::uint64_t leaves = 0;
};

// One fit per shape and size, made on first use and kept for the whole run.
template <class T>
const Fitted& fitted(int input_dim, int output_dim, bool large) {
  // This cache is static inside the template, so double and float fits have separate caches. The
  // key packs the shape as three decimal digits: input_dim 3, output_dim 2, large gives 321. Keys
  // are unique because both dims stay in 1..3.
  static std::map<int, Fitted> cache;
  const int key = input_dim * 100 + output_dim * 10 + (large ? 1 : 0);
  auto it = cache.find(key);
  if (it == cache.end()) {
    const TreeSize size = tree_size<T>(input_dim, large);
    // Each Function is on the heap and kept for the whole run, so the user pointer given to the
    // fit keeps pointing at a live object even when this vector reallocates.
    static std::vector<std::unique_ptr<Function>> functions;
    functions.push_back(std::make_unique<Function>(Function{input_dim, output_dim, size.w}));
    Fitted f;
    f.handle = fit<T>(*functions.back(), size.tol);
    // A failed fit aborts the run after printing the library's error text, since every benchmark
    // of this shape needs the handle.
    if (!f.handle) {
      std::cerr << "fit failed: " << quillfern_last_error() << "\n";
      std::abort();
    }
    f.leaves = leaf_count(f.handle);
    it = cache.emplace(key, f).first;
  }
  return it->second;
}

// Selects the entry that run_path times. BatchOnSorted calls the plain batch entry on the same
// sorted input that Sorted uses, which separates the effect of input order from that of the sorted
// entry.
enum class Path { EvalLoop, Batch, Transposed, Sorted, BatchOnSorted };

const char* path_name(Path p) {
  switch (p) {
    case Path::EvalLoop:
      return "eval_loop";
    case Path::Batch:
      return "batch";
    case Path::Transposed:
      return "transposed";
    case Path::Sorted:
      return "sorted";
    case Path::BatchOnSorted:
      return "batch_ascending";
  }
  return "?";
}

// Fused multiply-adds per point of one leaf evaluation, local map included.
double fmas_per_point(int input_dim, int output_dim) {
  // The input_dim term is the local map. Example: input_dim 2, output_dim 3 gives 2 + 56 x 3 =
  // 170.
  const double per_output = input_dim == 1 ? 7 : input_dim == 2 ? 56 : 399;
  return input_dim + per_output * output_dim;
}

template <class T>
void run_path(benchmark::State& state, int input_dim, int output_dim, Path path) {
  // Argument 0 is the point count n and argument 1 picks the small or large tree, as registered in
  // register_shape.
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const bool large = state.range(1) != 0;
  const Fitted& f = fitted<T>(input_dim, output_dim, large);
  // The fixed seed gives every run and path the same points for a given n.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<T> x(n * input_dim);
  for (auto& v : x) v = T(u(rng));
  // Sorting the flat array orders all coordinates together. It is only requested for input_dim 1,
  // where that is the same as sorting the points.
  if (path == Path::Sorted || path == Path::BatchOnSorted) std::sort(x.begin(), x.end());
  std::vector<T> y(n * output_dim);
  // For the transposed entry, output o goes to the n-value block starting at y + o n, so y serves
  // both layouts.
  std::vector<T*> ys(output_dim);
  for (int o = 0; o < output_dim; ++o) ys[o] = y.data() + o * n;
  const auto* h = f.handle;

  // Wall time is taken with steady_clock around the whole loop to feed the per-point counters
  // below.
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if constexpr (std::is_same_v<T, double>) {
      switch (path) {
        case Path::EvalLoop:
          for (std::size_t k = 0; k < n; ++k)
            quillfern_eval(h, &x[k * input_dim], &y[k * output_dim]);
          break;
        case Path::Batch:
        case Path::BatchOnSorted:
          quillfern_batch(h, x.data(), y.data(), n);
          break;
        case Path::Transposed:
          quillfern_transposed(h, x.data(), ys.data(), n);
          break;
        case Path::Sorted:
          quillfern_sorted(h, x.data(), y.data(), n);
          break;
      }
    } else {
      switch (path) {
        case Path::EvalLoop:
          for (std::size_t k = 0; k < n; ++k)
            quillfernf_eval(h, &x[k * input_dim], &y[k * output_dim]);
          break;
        case Path::Batch:
        case Path::BatchOnSorted:
          quillfernf_batch(h, x.data(), y.data(), n);
          break;
        case Path::Transposed:
          quillfernf_transposed(h, x.data(), ys.data(), n);
          break;
        case Path::Sorted:
          quillfernf_sorted(h, x.data(), y.data(), n);
          break;
      }
    }
    // Keeps the compiler from discarding the evaluation as unused output.
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Example: n 1000 over 5000 iterations in 0.05 s gives 5e6 points and 10 ns/pt.
  const double points = double(n) * double(state.iterations());
  // Points per 16-byte vector: 2 for double, 4 for float. At two vector FMAs per cycle, 170 FMAs
  // per point in double give a bound of 170 / 4 = 42.5 cycles.
  const double lanes = 16.0 / sizeof(T);
  const double bound_cycles = fmas_per_point(input_dim, output_dim) / (lanes * 2.0);
  const double hz = benchmark::CPUInfo::Get().cycles_per_second;
  state.counters["L"] = double(f.leaves);
  state.counters["ns/pt"] = seconds * 1e9 / points;
  // Cycles spent per point divided by that bound: 1 means running at the FMA bound, 3 means three
  // times slower than it.
  state.counters["xFMA"] = seconds * hz / points / bound_cycles;
}

// Times a full fit of the small tree with one output. Counting leaves and freeing the handle are
// kept outside the timed region, and L reports the count from the last iteration.
template <class T>
void fit_time(benchmark::State& state, int input_dim, int output_dim) {
  const TreeSize size = tree_size<T>(input_dim, false);
  const Function f{input_dim, output_dim, size.w};
  std::uint64_t leaves = 0;
  for (auto _ : state) {
    quillfern_handle_t* h = fit<T>(f, size.tol);
    state.PauseTiming();
    leaves = leaf_count(h);
    quillfern_free(h);
    state.ResumeTiming();
  }
  state.counters["L"] = double(leaves);
}

template <class T>
void register_shape(int input_dim, int output_dim) {
  // Names look like batch/d21: the path, then the precision letter, input_dim and output_dim. The
  // library extends each name with the n and large arguments.
  const std::string shape = std::string(std::is_same_v<T, double> ? "d" : "f") +
                            std::to_string(input_dim) + std::to_string(output_dim);
  std::vector<Path> paths = {Path::EvalLoop, Path::Batch};
  // The transposed entry is only registered for several outputs, and the sorted paths only for one
  // input.
  if (output_dim > 1) paths.push_back(Path::Transposed);
  if (input_dim == 1) {
    paths.push_back(Path::Sorted);
    paths.push_back(Path::BatchOnSorted);
  }
  for (Path p : paths) {
    const std::string name = std::string(path_name(p)) + "/" + shape;
    // The lambda copies input_dim, output_dim and p because it runs after this function returns.
    // Each path runs for n 32, 1000 and 1e6 with both tree sizes.
    benchmark::RegisterBenchmark(
        name.c_str(), [=](benchmark::State& s) { run_path<T>(s, input_dim, output_dim, p); })
        ->ArgNames({"n", "large"})
        ->ArgsProduct({{32, 1000, 1000000}, {0, 1}})
        ->MinTime(0.2);
  }
}

// Registers every shape from 1 to 3 inputs and outputs in both precisions, plus fit timing for
// one-output functions, reported in milliseconds.
void register_all() {
  for (int i = 1; i <= 3; ++i)
    for (int o = 1; o <= 3; ++o) {
      register_shape<double>(i, o);
      register_shape<float>(i, o);
    }
  for (int i = 1; i <= 3; ++i) {
    const std::string suffix = std::to_string(i) + "1";
    benchmark::RegisterBenchmark(("fit/d" + suffix).c_str(), [=](benchmark::State& s) {
      fit_time<double>(s, i, 1);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("fit/f" + suffix).c_str(), [=](benchmark::State& s) {
      fit_time<float>(s, i, 1);
    })->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

// Registration comes before the library parses argv. An unrecognized argument ends the program
// with status 1 before any benchmark runs.
int main(int argc, char** argv) {
  register_all();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
