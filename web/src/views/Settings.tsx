// The settings view: a list of sections beside the page of the chosen one.
import {
  AudioLines,
  Cloud,
  Keyboard,
  Languages,
  Mic,
  Monitor,
  NotebookPen,
  Palette,
  Plug,
  Settings as SettingsIcon,
  SlidersHorizontal,
} from "lucide-react";
import { useEffect, type ComponentType } from "react";
import { useTranslation } from "react-i18next";
import { buttonClass } from "@/components/ui/button";
import { viewHeading } from "@/hooks/useFocusLanding";
import { isDesktop } from "@/lib/desktop";
import { navigate } from "@/lib/router";
import { AppearancePage } from "./settings/AppearancePage";
import { CloudPage } from "./settings/CloudPage";
import { McpPage } from "./settings/McpPage";
import { RecordingPage } from "./settings/RecordingPage";
import { SetupPage } from "./settings/SetupPage";
import { ShortcutsPage } from "./settings/ShortcutsPage";
import { SummariesPage } from "./settings/SummariesPage";
import { SystemPage } from "./settings/SystemPage";
import { TranscriptionPage } from "./settings/TranscriptionPage";
import { TranslationPage } from "./settings/TranslationPage";

export type SectionId =
  | "setup"
  | "recording"
  | "transcription"
  | "translation"
  | "summaries"
  | "cloud"
  | "mcp"
  | "appearance"
  | "shortcuts"
  | "system";

interface Section {
  id: SectionId;
  label:
    | "setup"
    | "recording"
    | "transcription"
    | "translation"
    | "summaries"
    | "cloudSync"
    | "mcp"
    | "appearance"
    | "shortcuts"
    | "system";
  icon: ComponentType<{ className?: string; "aria-hidden"?: boolean }>;
  page: ComponentType;
  desktopOnly?: boolean;
}

export const sections: readonly Section[] = [
  { id: "setup", label: "setup", icon: SlidersHorizontal, page: SetupPage },
  { id: "recording", label: "recording", icon: Mic, page: RecordingPage },
  { id: "transcription", label: "transcription", icon: AudioLines, page: TranscriptionPage },
  { id: "translation", label: "translation", icon: Languages, page: TranslationPage },
  { id: "summaries", label: "summaries", icon: NotebookPen, page: SummariesPage },
  { id: "cloud", label: "cloudSync", icon: Cloud, page: CloudPage },
  { id: "mcp", label: "mcp", icon: Plug, page: McpPage },
  { id: "appearance", label: "appearance", icon: Palette, page: AppearancePage },
  { id: "shortcuts", label: "shortcuts", icon: Keyboard, page: ShortcutsPage, desktopOnly: true },
  { id: "system", label: "system", icon: Monitor, page: SystemPage, desktopOnly: true },
];

// The section a route names, when it is one this window shows.
export function shownSection(id: string | undefined, desktop = isDesktop()): Section | undefined {
  return sections.find((s) => s.id === id && (desktop || !s.desktopOnly));
}

export function Settings(props: { section?: string }) {
  const { t } = useTranslation();
  const desktop = isDesktop();
  const current = shownSection(props.section, desktop);
  useEffect(() => {
    if (!current) navigate({ name: "settings", section: sections[0].id }, true);
  }, [current]);
  const shown = current ?? sections[0];
  const Page = shown.page;
  return (
    <div className="mx-auto flex max-w-6xl flex-col gap-6 p-4 sm:p-6 md:flex-row">
      <nav className="md:w-56 md:shrink-0" aria-labelledby="settings-nav-title">
        <h1
          id="settings-nav-title"
          ref={viewHeading}
          tabIndex={-1}
          className="mb-3 flex items-center gap-2 text-xl font-semibold outline-none"
        >
          <SettingsIcon aria-hidden className="size-5" />
          {t("settings.nav.title")}
        </h1>
        <ul aria-label={t("settings.nav.sections")} className="flex flex-wrap gap-1 md:flex-col">
          {sections
            .filter((s) => desktop || !s.desktopOnly)
            .map((s) => {
              const Icon = s.icon;
              const here = s.id === shown.id;
              return (
                <li key={s.id}>
                  <button
                    type="button"
                    aria-current={here ? "page" : undefined}
                    onClick={() => navigate({ name: "settings", section: s.id })}
                    className={buttonClass(
                      "ghost",
                      "default",
                      "h-auto min-h-8 w-full justify-start py-1.5 text-left whitespace-normal" +
                        (here ? " bg-secondary text-secondary-foreground" : ""),
                    )}
                  >
                    <Icon aria-hidden />
                    {t(`settings.nav.${s.label}`)}
                  </button>
                </li>
              );
            })}
        </ul>
      </nav>
      <div className="min-w-0 flex-1" data-section={shown.id}>
        <Page key={shown.id} />
      </div>
    </div>
  );
}
