// Ticking a meeting's action items: the item changes at once, and a failed
// update puts back only its own item (unless a later tick of it followed)
// with an error under it. Ticks are not serialised.
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, asSentence, errorText } from "@/lib/api";
import type { MeetingHandle } from "./useMeeting";

export function useActionItemTicks(
  id: string,
  meeting: MeetingHandle,
): { tick: (index: number) => void; errors: Record<number, string> } {
  const { t } = useTranslation();
  const [errors, setErrors] = useState<Record<number, string>>({});
  const ticks = useRef(new Map<number, number>());
  const setItemStatus = (index: number, status: string) =>
    meeting.edit((m) => ({
      ...m,
      action_items: (m.action_items ?? []).map((a, i) => (i === index ? { ...a, status } : a)),
    }));
  const tick = (index: number) => {
    const item = meeting.meeting.action_items?.[index];
    if (!item) return;
    const previous = item.status ?? "";
    const next = previous === "done" ? "" : "done";
    const n = (ticks.current.get(index) ?? 0) + 1;
    ticks.current.set(index, n);
    setErrors((e) => ({ ...e, [index]: "" }));
    setItemStatus(index, next);
    api.setActionItemStatus(id, index, next).catch((e: unknown) => {
      if (ticks.current.get(index) !== n) return;
      setItemStatus(index, previous);
      setErrors((errs) => ({
        ...errs,
        [index]: t("meetingDetail.actionUpdateFailed", { item: item.text, reason: asSentence(errorText(e)) }),
      }));
    });
  };
  return { tick, errors };
}
