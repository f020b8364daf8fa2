import { type RefObject, useCallback, useEffect, useEffectEvent, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { SaveStatus } from "@/components/SettingsPieces";
import { useActionSaver } from "@/hooks/useSettingsDocument";
import { asSentence } from "@/lib/api";
import { bestEffort, desktop, isApplePlatform, type ShortcutsInfo } from "@/lib/desktop";
import { isModifierKey, recordShortcut } from "@/lib/shortcuts";
import { LoadState, PageFrame } from "./PageFrame";
import { Input } from "@/components/ui/input";

const actions = [
  { id: "show_hide", label: "settings.shortcuts.showHide", desc: "settings.shortcuts.showHideDesc" },
  { id: "start_stop_meeting", label: "settings.shortcuts.startStop", desc: "settings.shortcuts.startStopDesc" },
  { id: "toggle_compact", label: "settings.shortcuts.toggleCompact", desc: "settings.shortcuts.toggleCompactDesc" },
] as const;

type ActionId = (typeof actions)[number]["id"];

// Runs a call once the calls queued before it have been answered.
function inTurn<T>(queue: RefObject<Promise<unknown>>, call: () => Promise<T>): Promise<T> {
  const answer = queue.current.then(call);
  queue.current = answer.catch(() => undefined);
  return answer;
}

export function ShortcutsPage() {
  const { t } = useTranslation();
  const [info, setInfo] = useState<ShortcutsInfo>();
  const [entries, setEntries] = useState<Partial<Record<ActionId, string>>>({});
  const [local, setLocal] = useState<Partial<Record<ActionId, string>>>({});
  const [loadError, setLoadError] = useState(false);
  const [loading, setLoading] = useState(true);
  const saver = useActionSaver();

  const load = useCallback(() => {
    desktop.getShortcuts().then(
      (i) => {
        setInfo(i);
        setEntries({ ...i.bindings });
        setLoading(false);
      },
      () => {
        setLoadError(true);
        setLoading(false);
      },
    );
  }, []);
  useEffect(load, [load]);

  // While a field records keys, the global shortcuts stand aside and the
  // window takes the whole keyboard, so that every combination reaches the
  // field (this program's own, and one another program holds, which the
  // shell then refuses with its reason); leaving the field, the window or the
  // page gives them back, and coming back to the window with a field still
  // focused records again. (The window's own focus changes come as the
  // window's focus and blur events alone, without focusin or focusout.)
  // The shell runs each call on a worker of its own: a call goes only once
  // the one before has been answered, so that leaving one field for the next
  // (off, then on at once) is applied in that order, and a field left with a
  // new combination has the shortcuts back before the new set is sent (the
  // set applied while they stand aside would be let go again).
  const recording = useRef(false);
  const shellCalls = useRef<Promise<unknown>>(Promise.resolve());
  const tellShell = (on: boolean) => {
    void inTurn(shellCalls, () => bestEffort(desktop.setShortcutRecording(on)));
  };
  const setRecording = (on: boolean) => {
    if (recording.current === on) return;
    recording.current = on;
    tellShell(on);
  };
  const windowFocus = useEffectEvent((focused: boolean) => {
    const field = document.activeElement;
    setRecording(focused && field instanceof HTMLElement && field.dataset.shortcutField !== undefined);
  });
  useEffect(() => {
    const onFocus = () => windowFocus(true);
    const onBlur = () => windowFocus(false);
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
      if (!recording.current) return;
      recording.current = false;
      tellShell(false);
    };
  }, []);

  // The entries sent and not answered yet: Enter and then leaving the field
  // send the combination once.
  const asked = useRef<Partial<Record<ActionId, string>>>({});
  const commit = (id: ActionId) => {
    if (!info) return;
    const entry = (entries[id] ?? "").trim();
    if (entry === (asked.current[id] ?? info.bindings[id] ?? "")) return;
    asked.current[id] = entry;
    const old = info.bindings;
    let answer: ShortcutsInfo | undefined;
    void saver
      .run(async () => {
        answer = await inTurn(shellCalls, () => desktop.setShortcuts({ ...old, [id]: entry }));
      }, t("settings.shortcuts.saveError"))
      .then(() => {
        if (asked.current[id] === entry) delete asked.current[id];
        if (!answer) return;
        const next = answer;
        setInfo(next);
        setEntries((e) => {
          const out = { ...e };
          for (const a of actions) {
            if (a.id === id || (e[a.id] ?? "") === (old[a.id] ?? "")) out[a.id] = next.bindings[a.id] ?? "";
          }
          return out;
        });
      });
  };

  return (
    <PageFrame title={t("settings.nav.shortcuts")} description={t("settings.shortcuts.desc")}>
      <LoadState
        loading={loading}
        error={loadError ? t("settings.shortcuts.loadError") : undefined}
        loadingText={t("settings.shortcuts.loading")}
        onRetry={() => {
          setLoadError(false);
          setLoading(true);
          load();
        }}
      />
      {info ? (
        <div className="space-y-3">
          {actions.map((a) => {
            const id = `shortcut-${a.id}`;
            const shellError = info.errors[a.id];
            return (
              <div key={a.id} className="flex flex-wrap items-start justify-between gap-3 py-2">
                <div className="min-w-0 flex-1 basis-64">
                  <label htmlFor={id} className="text-sm font-medium">
                    {t(a.label)}
                  </label>
                  <p
                    id={`${id}-desc`}
                    className={local[a.id] || shellError ? "text-sm text-destructive" : "text-sm text-muted-foreground"}
                  >
                    {local[a.id] ??
                      (shellError
                        ? t("settings.shortcuts.backendError", { error: asSentence(shellError) })
                        : t(a.desc, { key: isApplePlatform() ? "⌘" : "Ctrl" }) +
                          t("settings.shortcuts.clickThenPress"))}
                  </p>
                </div>
                <Input
                  id={id}
                  readOnly
                  autoComplete="off"
                  spellCheck={false}
                  placeholder={t("settings.shortcuts.pressKeys")}
                  aria-describedby={`${id}-desc`}
                  value={entries[a.id] ?? ""}
                  compact
                  className="font-mono sm:w-56"
                  data-shortcut-field=""
                  onFocus={() => setRecording(true)}
                  onBlur={() => {
                    setRecording(false);
                    commit(a.id);
                  }}
                  onKeyDown={(e) => {
                    if (e.nativeEvent.isComposing || isModifierKey(e.key)) return;
                    const held = e.ctrlKey || e.altKey || e.shiftKey || e.metaKey;
                    if (!held && e.key === "Enter") {
                      e.preventDefault();
                      commit(a.id);
                      return;
                    }
                    if (!held && e.key === "Escape") {
                      e.preventDefault();
                      setEntries((x) => ({ ...x, [a.id]: info.bindings[a.id] ?? "" }));
                      setLocal((x) => ({ ...x, [a.id]: undefined }));
                      return;
                    }
                    if (!held && e.key === "Tab") return;
                    e.preventDefault();
                    e.stopPropagation();
                    const r = recordShortcut(e);
                    if ("error" in r) {
                      setLocal((x) => ({
                        ...x,
                        [a.id]: t(r.error === "badKey" ? "settings.shortcuts.badKey" : "settings.shortcuts.noModifier"),
                      }));
                      return;
                    }
                    setLocal((x) => ({ ...x, [a.id]: undefined }));
                    setEntries((x) => ({ ...x, [a.id]: r.text }));
                  }}
                />
              </div>
            );
          })}
          <SaveStatus state={saver.state} error={saver.error} />
        </div>
      ) : null}
    </PageFrame>
  );
}
