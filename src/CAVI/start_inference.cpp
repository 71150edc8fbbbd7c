#include "CAVI/start_inference.hpp"

#include "platform/fatal_error.hpp"
#include "platform/memory.hpp"
#include "platform/phase_marks.hpp"

namespace kz {

InferenceResult start_inference(InferenceArguments&& args) {
  auto built = Model::create(std::move(args));
  if (auto* mismatch = std::get_if<ShapeMismatch>(&built)) fail_if_error(mismatch->debug_text());
  std::unique_ptr<Model> model = std::get<std::unique_ptr<Model>>(std::move(built));
  phase_mark("created");
  run_cavi(*model);
  phase_mark("swept");

  InferenceResult result;
  result.reserve(12);
  {
    // Each value is copied as soon as its guard is taken; all twelve guards
    // are held until the result is complete.
    auto mae = model->MAE.read();
    result.push_back(*mae);
    auto x = model->all_x.read();
    result.push_back(x->values());
    auto xx = model->all_xx.read();
    result.push_back(xx->values());
    auto y = model->all_y.read();
    result.push_back(y->values());
    auto yy = model->all_yy.read();
    result.push_back(yy->values());
    auto r = model->all_r.read();
    result.push_back(r->values());
    auto rr = model->all_rr.read();
    result.push_back(rr->values());
    auto s = model->all_s.read();
    result.push_back(s->values());
    auto ss = model->all_ss.read();
    result.push_back(ss->values());
    auto tau = model->all_tau.read();
    result.push_back(tau->values());
    auto alpha = model->all_alpha.read();
    result.push_back(alpha->values());
    auto beta = model->all_beta.read();
    result.push_back(beta->values());
  }
  phase_mark("copied");
  model.reset();
  // The Model's many small strings and tables leave the heap fragmented;
  // hand the freed pages back before the caller builds the result objects.
  release_free_memory();
  phase_mark("released");
  return result;
}

}  // namespace kz
