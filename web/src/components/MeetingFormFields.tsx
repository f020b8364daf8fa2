// Fields shared by the start and import forms: the title, the translation group (two-way,
// the spoken language and the target, with the hint and the pair error under
// them) and the engine select.
import type { Ref } from "react";
import { useTranslation } from "react-i18next";
import { engineLabel } from "@/lib/labels";
import { languageName, sortedLanguageCodes } from "@/lib/options";
import { Checkbox } from "./ui/checkbox";
import { Input } from "./ui/input";
import { NativeSelect } from "./ui/native-select";
import { plainInputProps } from "./ui/plain-input-props";
import { StatusText } from "./ui/status-text";

type EngineId = Parameters<typeof engineLabel>[0];

export function TitleField({
  id,
  value,
  onChange,
  placeholder,
  disabled,
  hint,
  ref,
}: {
  id: string;
  value: string;
  onChange: (title: string) => void;
  placeholder: string;
  disabled?: boolean;
  hint?: string;
  ref?: Ref<HTMLInputElement>;
}) {
  const { t } = useTranslation();
  return (
    <div className="grid gap-1.5">
      <label htmlFor={id} className="text-sm font-medium">
        {t("startMeeting.title")}
      </label>
      <Input
        id={id}
        ref={ref}
        {...plainInputProps}
        value={value}
        disabled={disabled}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
      />
      {hint && <p className="text-xs text-muted-foreground">{hint}</p>}
    </div>
  );
}

// A language select whose empty choice means "detect" or "none"; without
// `empty` there is no such choice, and an empty value shows as not chosen yet.
function LanguageSelect({
  id,
  label,
  empty,
  codes,
  value,
  onChange,
  ref,
}: {
  id: string;
  label: string;
  empty?: string;
  codes: string[];
  value: string;
  onChange: (code: string) => void;
  ref?: Ref<HTMLSelectElement>;
}) {
  return (
    <div className="grid min-w-0 gap-1">
      <label htmlFor={id} className="text-xs text-muted-foreground">
        {label}
      </label>
      <NativeSelect id={id} ref={ref} value={value} onChange={(e) => onChange(e.target.value)}>
        {empty !== undefined ? <option value="">{empty}</option> : value === "" && <option value="" disabled hidden />}
        {codes.map((c) => (
          <option key={c} value={c}>
            {languageName(c)}
          </option>
        ))}
      </NativeSelect>
    </div>
  );
}

export interface TranslationChoice {
  lang: string;
  target: string;
  twoWay: boolean;
}

export function TranslationFields({
  idPrefix,
  value,
  onChange,
  pairError,
  firstLangRef,
}: {
  idPrefix: string;
  value: TranslationChoice;
  onChange: (next: TranslationChoice) => void;
  pairError?: string;
  firstLangRef?: Ref<HTMLSelectElement>;
}) {
  const { t } = useTranslation();
  const { lang, target, twoWay } = value;
  const codes = sortedLanguageCodes();
  return (
    <fieldset className="grid gap-3 pt-2">
      <legend className="text-sm font-medium">{t("startMeeting.translation")}</legend>
      <label className="flex items-center gap-2 text-sm">
        <Checkbox checked={twoWay} onChange={(e) => onChange({ ...value, twoWay: e.target.checked })} />
        {t("startMeeting.twoWayLabel")}
      </label>
      <div className="grid grid-cols-[1fr_auto_1fr] items-end gap-2">
        <LanguageSelect
          id={`${idPrefix}-lang`}
          ref={firstLangRef}
          label={twoWay ? t("startMeeting.firstLanguage") : t("startMeeting.spokenLanguage")}
          empty={twoWay ? undefined : t("startMeeting.detectAuto")}
          codes={codes}
          value={lang}
          onChange={(v) => onChange({ ...value, lang: v })}
        />
        <span aria-hidden="true" className="pb-2">
          {twoWay ? "↔" : "→"}
        </span>
        <LanguageSelect
          id={`${idPrefix}-translate-to`}
          label={twoWay ? t("startMeeting.secondLanguage") : t("startMeeting.translateInto")}
          empty={twoWay ? undefined : t("startMeeting.noTranslation")}
          codes={codes}
          value={target}
          onChange={(v) => onChange({ ...value, target: v })}
        />
      </div>
      <p className="text-xs text-muted-foreground">
        {twoWay ? t("startMeeting.twoWayHint") : t("startMeeting.twoWayOffHint")}
      </p>
      {pairError !== undefined && <StatusText tone="error">{pairError}</StatusText>}
    </fieldset>
  );
}

export function EngineSelect({
  id,
  offered,
  value,
  onChange,
  disabled,
  optionDisabled,
}: {
  id: string;
  offered: readonly string[];
  value: string;
  onChange: (engine: string) => void;
  disabled?: boolean;
  optionDisabled?: (engine: string) => boolean;
}) {
  const { t } = useTranslation();
  return (
    <>
      <label htmlFor={id} className="text-sm font-medium">
        {t("startMeeting.transcribeWith")}
      </label>
      <NativeSelect id={id} value={value} disabled={disabled} onChange={(e) => onChange(e.target.value)}>
        {offered.map((e) => (
          <option key={e} value={e} disabled={optionDisabled?.(e)}>
            {engineLabel(e as EngineId)}
          </option>
        ))}
      </NativeSelect>
    </>
  );
}
