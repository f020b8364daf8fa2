// One notice line for the page it was raised on: it goes away once the page
// is somewhere else, or when dismissed.
import { useState } from "react";
import { type MessageKey } from "@/i18n";

export interface Notice {
  text: MessageKey;
  // The fragment the notice belongs to.
  fragment: string;
}

export function useNotice(hash: string): {
  notice: Notice | null;
  showNotice: (n: Notice) => void;
  dismissNotice: () => void;
} {
  const [notice, setNotice] = useState<Notice | null>(null);
  if (notice && notice.fragment !== hash) setNotice(null);
  return { notice, showNotice: setNotice, dismissNotice: () => setNotice(null) };
}
