// A field that picks one value from a long list: what is typed narrows the
// list under it, the arrow keys walk it and Enter takes the highlighted
// choice. The field shows the chosen value while it is not being typed in;
// emptied, it chooses nothing. The caller gives the choices for what is
// typed (a few at hand while nothing is), and says how many more there are.
import { ChevronDown, X } from "lucide-react";
import { type ReactNode, useId, useState } from "react";
import { cn } from "./cn";
import { fieldClass } from "./field-look";
import { plainInputProps } from "./plain-input-props";
import { Popover, PopoverAnchor, PopoverContent } from "./popover";

export interface ComboboxChoice {
  value: string;
  text: string;
  // Drawn before the text.
  mark?: ReactNode;
}

export function Combobox({
  id,
  chosen,
  choicesFor,
  onChoose,
  placeholder,
  listLabel,
  clearLabel,
  noneText,
  moreText,
  className,
}: {
  // The field's id, for its label.
  id: string;
  chosen: ComboboxChoice | null;
  choicesFor: (typed: string) => { shown: ComboboxChoice[]; more: number };
  onChoose: (value: string | null) => void;
  placeholder?: string;
  listLabel: string;
  clearLabel: string;
  // Said when nothing holds what is typed.
  noneText: string;
  // Said under the list when more choices than shown hold what is typed.
  moreText: (more: number, typed: string) => string;
  className?: string;
}) {
  const listId = useId();
  // What is typed; null while the field shows the choice.
  const [typed, setTyped] = useState<string | null>(null);
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(0);
  const query = typed ?? "";
  const { shown, more } = open ? choicesFor(query) : { shown: [], more: 0 };
  const at = shown.length === 0 ? -1 : Math.min(active, shown.length - 1);
  const optionId = (i: number) => `${listId}-${i}`;

  const show = () => {
    setActive(0);
    setOpen(true);
  };
  const leave = () => {
    setOpen(false);
    setTyped(null);
  };
  const choose = (value: string | null) => {
    leave();
    if (value !== (chosen?.value ?? null)) onChoose(value);
  };

  return (
    <Popover open={open} onOpenChange={(o) => (o ? show() : leave())}>
      <PopoverAnchor asChild>
        <div className={cn("relative", className)}>
          <input
            id={id}
            type="text"
            role="combobox"
            aria-expanded={open}
            aria-controls={open ? listId : undefined}
            aria-autocomplete="list"
            aria-activedescendant={open && at >= 0 ? optionId(at) : undefined}
            {...plainInputProps}
            placeholder={placeholder}
            className={fieldClass(true, chosen ? "pr-14" : "pr-8")}
            value={typed ?? chosen?.text ?? ""}
            onChange={(e) => {
              setTyped(e.target.value);
              show();
            }}
            // Typing replaces the choice shown rather than adding to it.
            onFocus={(e) => e.currentTarget.select()}
            onClick={() => {
              if (!open) show();
            }}
            onBlur={() => {
              // An emptied field chooses nothing; anything else typed and not taken is let go.
              if (typed !== null && typed.trim() === "") choose(null);
              else leave();
            }}
            onKeyDown={(e) => {
              if (e.key === "ArrowDown" || e.key === "ArrowUp") {
                e.preventDefault();
                if (!open) return show();
                const n = shown.length;
                if (n) setActive((at + (e.key === "ArrowDown" ? 1 : n - 1)) % n);
              } else if (e.key === "Enter") {
                if (typed !== null && typed.trim() === "") {
                  e.preventDefault();
                  choose(null);
                } else if (open && at >= 0) {
                  e.preventDefault();
                  choose(shown[at].value);
                }
              } else if (e.key === "Escape") {
                if (!open && typed === null) return;
                // Closing the list is this key's whole work: the page around it keeps its own meaning for Escape.
                e.preventDefault();
                e.stopPropagation();
                leave();
              }
            }}
          />
          <span className="pointer-events-none absolute inset-y-0 right-2 flex items-center text-muted-foreground">
            <ChevronDown aria-hidden="true" className="size-4" />
          </span>
          {chosen && (
            <button
              type="button"
              aria-label={clearLabel}
              title={clearLabel}
              className="absolute inset-y-0 right-7 my-auto flex size-6 items-center justify-center rounded-sm text-muted-foreground hover:text-foreground focus-visible:outline-2 focus-visible:outline-ring"
              onClick={() => {
                choose(null);
                document.getElementById(id)?.focus();
              }}
            >
              <X aria-hidden="true" className="size-3.5" />
            </button>
          )}
        </div>
      </PopoverAnchor>
      <PopoverContent
        align="start"
        collisionPadding={16}
        className="w-(--radix-popover-trigger-width) min-w-56 p-1"
        // The focus stays in the field: the list is walked from there.
        onOpenAutoFocus={(e) => e.preventDefault()}
        onCloseAutoFocus={(e) => e.preventDefault()}
        onInteractOutside={(e) => {
          if (e.target instanceof Node && document.getElementById(id)?.parentElement?.contains(e.target))
            e.preventDefault();
        }}
      >
        <ul id={listId} role="listbox" aria-label={listLabel} className="max-h-72 overflow-y-auto">
          {shown.map((c, i) => (
            <li
              key={c.value}
              id={optionId(i)}
              role="option"
              aria-selected={i === at}
              // The field keeps the focus while a choice is clicked.
              onMouseDown={(e) => e.preventDefault()}
              onMouseMove={() => {
                if (i !== at) setActive(i);
              }}
              onClick={() => choose(c.value)}
              onKeyDown={(e) => {
                if (e.key === "Enter" || e.key === " ") choose(c.value);
              }}
              tabIndex={-1}
              className={cn(
                "flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm break-words",
                i === at && "bg-accent",
                c.value === chosen?.value && "font-medium",
              )}
            >
              {c.mark}
              <span className="min-w-0 flex-1">{c.text}</span>
            </li>
          ))}
        </ul>
        {shown.length === 0 && <p className="px-2 py-1.5 text-sm text-muted-foreground">{noneText}</p>}
        {more > 0 && <p className="px-2 py-1.5 text-xs text-muted-foreground">{moreText(more, query)}</p>}
      </PopoverContent>
    </Popover>
  );
}
