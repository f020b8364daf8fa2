#include "pipeline/live.h"

#include "pipeline/pipeline.h"

namespace parlox::pipeline {

namespace {

// The live pipeline as its owner sees it.
class RunningPipeline final : public LivePipeline {
 public:
  explicit RunningPipeline(std::shared_ptr<Pipeline> p) : p_(std::move(p)) {}
  std::shared_ptr<capture::Mixer> Mixer() const override { return p_->Mixer(); }
  EngineState Engine() const override {
    auto st = p_->EngineState();
    return EngineState{st.state, st.err, st.reported};
  }
  base::Status Stop() override { return p_->Stop(); }

 private:
  std::shared_ptr<Pipeline> p_;
};

}  // namespace

base::Result<std::shared_ptr<LivePipeline>> StartPipeline(PipelineArgs a) {
  auto p = Start(std::move(a.store), std::move(a.meeting_id), a.mixer, std::move(a.engine), std::move(a.wav_path),
                 std::move(a.options), std::move(a.translator));
  if (!p) return base::Fail(p.error());
  return std::make_shared<RunningPipeline>(std::move(*p));
}

}  // namespace parlox::pipeline
