import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { ProfileRows, SaveStatus, SettingsRow } from "@/components/SettingsPieces";
import { ChoiceGroup } from "@/components/ui/choice-group";
import { useActionSaver, useSettingsDocument } from "@/hooks/useSettingsDocument";
import { api } from "@/lib/api";
import { asSentence } from "@/lib/api";
import { sourceHint, sourceLabel } from "@/lib/labels";
import { readChoice, readPref, StorageKeys, writePref, type RecordingSource } from "@/lib/storage";
import type { AudioSources, CaptureDevice } from "@/lib/types";
import { PageFrame } from "./PageFrame";
import { NativeSelect } from "@/components/ui/native-select";

// The microphones: from the audio sources answer, else the device list, else none.
async function loadDevices(): Promise<{ sources?: AudioSources; devices: CaptureDevice[] }> {
  try {
    const sources = await api.audioSources();
    return { sources, devices: sources.mic_devices ?? [] };
  } catch {
    try {
      return { devices: await api.devices() };
    } catch {
      return { devices: [] };
    }
  }
}

export function RecordingPage() {
  const { t } = useTranslation();
  const doc = useSettingsDocument();
  const saver = useActionSaver();
  const [loaded, setLoaded] = useState<{ sources?: AudioSources; devices: CaptureDevice[] }>();
  const [source, setSource] = useState<RecordingSource>(() =>
    readChoice<RecordingSource>(StorageKeys.recordingSource, ["mic", "system", "both"], "mic"),
  );
  const [device, setDevice] = useState(() => readPref(StorageKeys.recordingDevice) ?? "");
  useEffect(() => {
    void loadDevices().then(setLoaded);
  }, []);

  const system = loaded?.sources?.system;
  const systemOk = system?.supported === true;
  const systemReason =
    system && !system.supported
      ? system.reason
        ? asSentence(system.reason)
        : t("settings.recording.systemNeedsUpdate", { source: sourceLabel("system") })
      : undefined;
  const devices = loaded?.devices ?? [];
  const stale = device !== "" && loaded !== undefined && !devices.some((d) => d.ID === device);
  const micDesc = !loaded
    ? t("settings.recording.micLooking")
    : devices.length === 0
      ? t("settings.recording.micNone")
      : stale
        ? t("settings.recording.micStale")
        : t("settings.recording.micDesc");

  return (
    <PageFrame title={t("settings.nav.recording")} description={t("settings.recording.desc")}>
      <div>
        <SettingsRow
          id="recording-source"
          label={t("statusRow.audioSource")}
          description={
            source !== "mic" && !systemOk
              ? t("settings.recording.sourceDescStored", { source: sourceLabel("mic") })
              : sourceHint()
          }
        >
          <ChoiceGroup<RecordingSource>
            id="recording-source"
            label={t("statusRow.audioSource")}
            value={source}
            onChange={(v) => {
              setSource(v);
              writePref(StorageKeys.recordingSource, v);
              saver.flashSaved();
            }}
            options={(["mic", "system", "both"] as const).map((v) => ({
              value: v,
              label: sourceLabel(v),
              disabled: v !== "mic" && system !== undefined && !system.supported,
              reason: v !== "mic" ? systemReason : undefined,
            }))}
          />
        </SettingsRow>
        <SettingsRow id="recording-device" label={t("statusRow.microphone")} description={micDesc}>
          <NativeSelect
            id="recording-device"
            aria-describedby="recording-device-desc"
            compact
            className="max-w-80 sm:w-80"
            value={device}
            disabled={devices.length === 0}
            onChange={(e) => {
              setDevice(e.target.value);
              writePref(StorageKeys.recordingDevice, e.target.value);
              saver.flashSaved();
            }}
          >
            <option value="">{t("statusRow.defaultMic")}</option>
            {stale ? <option value={device}>{t("settings.recording.deviceStale", { name: device })}</option> : null}
            {devices.map((d) => (
              <option key={d.ID} value={d.ID}>
                {d.Name + (d.IsDefault ? t("statusRow.defaultSuffix") : "")}
              </option>
            ))}
          </NativeSelect>
        </SettingsRow>
        <SaveStatus state={saver.state} error={saver.error} />
      </div>
      {doc.settings ? <ProfileRows id="recording-profile-name" doc={doc} full /> : null}
    </PageFrame>
  );
}
