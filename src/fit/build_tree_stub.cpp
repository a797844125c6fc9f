// PLACEHOLDER until the tree builders land: every fit fails.
#include <stdexcept>

#include "capi/fit_args.hpp"
#include "eval/eval_impl.hpp"

namespace quillfern {

// The explicit instantiations below supply this definition for every supported shape, so code in
// other translation units can link against it.
template <class T, std::size_t InDim, std::size_t OutDim>
capi::IEval<T>* build_tree(const FitArgs<T>*) {
  throw std::runtime_error("tree builder not built yet");
}

// Instantiates the three output dimensions 1, 2 and 3 for one value type T and input dimension I.
#define QF_INSTANTIATE(T, I)                                         \
  template capi::IEval<T>* build_tree<T, I, 1>(const FitArgs<T>*); \
  template capi::IEval<T>* build_tree<T, I, 2>(const FitArgs<T>*); \
  template capi::IEval<T>* build_tree<T, I, 3>(const FitArgs<T>*);
// Six invocations cover double and float with one to three inputs, eighteen instantiations in all.
QF_INSTANTIATE(double, 1)
QF_INSTANTIATE(double, 2)
QF_INSTANTIATE(double, 3)
QF_INSTANTIATE(float, 1)
QF_INSTANTIATE(float, 2)
QF_INSTANTIATE(float, 3)

}  // namespace quillfern
