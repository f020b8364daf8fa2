#include "pipeline/live.h"

#include "base/scope_guard.h"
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
    return EngineState{st.state, st.err, st.reported, st.behind, st.unsent};
  }
  std::optional<std::string> TranslatorError() const override { return p_->TranslatorError(); }
  TranslationLag TranslationBehind() const override { return p_->TranslationBehind(); }
  std::vector<meeting::Utterance> WaitingLines(const std::function<void()>& read) const override {
    return p_->WaitingLines(read);
  }
  std::optional<MeetingError> CurrentError() const override { return p_->CurrentError(); }
  void EndComing() override { p_->EndComing(); }
  void EndNotRecorded() override { p_->EndNotRecorded(); }
  base::Status Stop() override { return p_->Stop(); }

 private:
  std::shared_ptr<Pipeline> p_;
};

void CloseSource(const std::shared_ptr<capture::Source>& s) {
  if (s) (void)s->Close();
}

}  // namespace

base::Result<std::shared_ptr<LivePipeline>> StartPipeline(PipelineArgs a) {
  auto p =
      PARLOX_TRY(Start(std::move(a.store), std::move(a.meeting_id), a.mixer, std::move(a.engine), std::move(a.wav_path),
                       std::move(a.options), std::move(a.translator), {}, nullptr, std::move(a.ctx)));
  return std::make_shared<RunningPipeline>(std::move(p));
}

base::Error CaptureError(CaptureErrorKind kind, std::string message) {
  return base::Error::Typed(CaptureFailure{kind}, std::move(message));
}

CaptureErrorKind CaptureFailureKind(const base::Error& err) {
  const auto* f = base::AsError<CaptureFailure>(err);
  return f ? f->kind : CaptureErrorKind::kInternal;
}

base::Result<Live> StartLive(LiveArgs a) {
  const base::Ctx ctx = a.ctx ? a.ctx : base::Background();
  std::shared_ptr<capture::Source> mic, sys;
  std::shared_ptr<capture::Mixer> mixer;
  base::ScopeGuard undo([&] {
    if (mixer) (void)mixer->Close();
    CloseSource(mic);
    CloseSource(sys);
  });
  // Once the start is cut short, an open that failed may have failed for
  // that alone: the start ends there, with what was opened closed.
  auto uncut = [&]() -> base::Status {
    if (auto why = ctx->Err()) return base::Fail(*why);
    return base::Ok();
  };

  std::string mic_error;
  // What the start says of a microphone the meeting goes on without.
  std::string mic_awaited;
  if (a.source == kSourceMic || a.source == kSourceBoth) {
    auto m = a.inputs.new_mic(ctx, a.device);
    if (m) mic = *m;
    PARLOX_TRY(uncut());
    if (!m) {
      mic_error = "Couldn't open microphone: " + m.error().Message();
      if (a.source == kSourceMic) return base::Fail(CaptureError(CaptureErrorKind::kDeviceUnavailable, mic_error));
      const bool system_supported = a.inputs.system_supported(ctx).first;
      PARLOX_TRY(uncut());
      if (!system_supported) return base::Fail(CaptureError(CaptureErrorKind::kDeviceUnavailable, mic_error));
      if (capture::NeverAMicrophone(m.error())) {
        // A device that can never be a microphone (an id that names none, an
        // output's monitor) is not waited for: the meeting records the
        // computer's audio and keeps saying why, as its start did.
        mic = capture::SilentSource(capture::MicrophoneUnusable(m.error()));
        mic_awaited = mic_error;
      } else {
        // The meeting records the computer's audio and reports the microphone
        // missing, as one lost mid-meeting, until it can be opened: then it
        // is recorded too, from that moment on the meeting's clock.
        const capture::SourceFault missing = capture::MicrophoneMissing(m.error(), !a.device.empty());
        mic = capture::AwaitSource(
            [open = a.inputs.new_mic, device = a.device](const base::Ctx& stop) { return open(stop, device); },
            missing);
        // A microphone that is not there is said in the words the meeting's
        // levels say it with; any other failure keeps its reason.
        const bool absent = base::IsError(m.error(), capture::kErrNoMicrophone) ||
                            base::IsError(m.error(), capture::kErrChosenMicMissing);
        mic_awaited = absent ? "Couldn't open microphone: " + missing.message : mic_error;
      }
    }
  }
  if (a.source == kSourceSystem || a.source == kSourceBoth) {
    auto [ok, reason] = a.inputs.system_supported(ctx);
    PARLOX_TRY(uncut());
    if (!ok) return base::Fail(CaptureError(CaptureErrorKind::kUnsupported, reason));
    auto s = a.inputs.new_system(ctx);
    if (s) sys = *s;
    PARLOX_TRY(uncut());
    if (!s) {
      return base::Fail(
          CaptureError(CaptureErrorKind::kDeviceUnavailable, mic_error.empty() ? s.error().Message() : mic_error));
    }
  }

  auto mixed = capture::NewMixer(std::make_shared<capture::RealClock>(), mic, sys);
  if (!mixed) return base::Fail(CaptureError(CaptureErrorKind::kInternal, mixed.error().Message()));
  mixer = *mixed;

  std::shared_ptr<translate::Translator> translator;
  if ((a.options.two_way || !a.options.translate_to.empty()) && a.new_translator) translator = a.new_translator();

  PipelineArgs args;
  args.ctx = ctx;
  args.store = std::move(a.store);
  args.meeting_id = std::move(a.meeting_id);
  args.mixer = mixer;
  args.engine = std::move(a.engine);
  args.wav_path = std::move(a.wav_path);
  args.options = std::move(a.options);
  args.translator = std::move(translator);
  auto p = a.start(std::move(args));
  if (!p && base::AsError<CaptureFailure>(p.error())) return base::Fail(p.error());
  if (!p) return base::Fail(CaptureError(CaptureErrorKind::kEngine, p.error().Message()));

  undo.Dismiss();
  return Live{std::move(*p), std::move(mic_awaited)};
}

}  // namespace parlox::pipeline
