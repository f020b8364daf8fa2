// What the signed-out part of the cloud page shows, as one state changed by
// named steps: the form (log-in, sign-up or recovery), its fields, the errors
// under them and the form's own error, the breached-password warning of a
// sign-up, and the second step (a code) that replaces the form while it runs.
import type { CodeKind } from "@/lib/cloud";

export type Mode = "login" | "signup" | "forgot";
export type Field = "email" | "password" | "recoveryCode" | "newPassword";
export type Flow = "login" | "recover";

export interface CodeStep {
  kind: CodeKind;
  flow: Flow;
  error?: string;
}

export interface SignedOutState {
  mode: Mode;
  fields: Record<Field, string>;
  errors: Partial<Record<Field, string>>;
  formError?: { text: string; field?: Field };
  breached?: number;
  step?: CodeStep;
}

export type SignedOutAction =
  // Another form: its errors and the breach warning go, the fields stay.
  | { type: "mode"; mode: Mode }
  // A field typed: its own errors go; the password also drops the warning.
  | { type: "typed"; field: Field; value: string }
  // The fields checked before a request: every problem found, nothing else.
  | { type: "checked"; errors: Partial<Record<Field, string>> }
  // A request goes out: the error of the try before goes, so that the answer
  // to this one is said again even when it is the same.
  | { type: "submitting" }
  // A request failed: its error shows on the form, which replaces any step.
  | { type: "failed"; text: string; field?: Field }
  | { type: "breached"; count: number }
  | { type: "choose-another-password" }
  | { type: "step"; step: CodeStep }
  | { type: "step-closed" }
  // Signed in: the password is forgotten and the log-in form is next.
  | { type: "signed-in" }
  // Signed up: the log-in form is next; an account that must verify its
  // e-mail keeps the password for the log-in the code finishes.
  | { type: "signed-up"; verify: boolean }
  // Recovered: the recovery code and the new password are forgotten.
  | { type: "recovered" };

export function signedOutStart(error?: string): SignedOutState {
  return {
    mode: "login",
    fields: { email: "", password: "", recoveryCode: "", newPassword: "" },
    errors: {},
    formError: error ? { text: error } : undefined,
  };
}

export function signedOutReducer(s: SignedOutState, a: SignedOutAction): SignedOutState {
  switch (a.type) {
    case "mode":
      return { ...s, mode: a.mode, errors: {}, formError: undefined, breached: undefined };
    case "typed":
      return {
        ...s,
        fields: { ...s.fields, [a.field]: a.value },
        errors: { ...s.errors, [a.field]: undefined },
        formError: s.formError?.field === a.field ? undefined : s.formError,
        breached: a.field === "password" ? undefined : s.breached,
      };
    case "checked":
      return { ...s, errors: a.errors };
    case "submitting":
      return { ...s, formError: undefined, step: s.step && { ...s.step, error: undefined } };
    case "failed":
      return { ...s, step: undefined, formError: { text: a.text, field: a.field } };
    case "breached":
      return { ...s, breached: a.count };
    case "choose-another-password":
      return { ...s, breached: undefined, fields: { ...s.fields, password: "" } };
    case "step":
      return { ...s, step: a.step };
    case "step-closed":
      return { ...s, step: undefined };
    case "signed-in":
      return { ...s, mode: "login", step: undefined, fields: { ...s.fields, password: "" } };
    case "signed-up":
      return a.verify
        ? { ...s, mode: "login", breached: undefined, step: { kind: "email_code", flow: "login" } }
        : { ...s, mode: "login", breached: undefined, fields: { ...s.fields, password: "" } };
    case "recovered":
      return {
        ...s,
        mode: "login",
        step: undefined,
        fields: { ...s.fields, recoveryCode: "", newPassword: "" },
      };
  }
}
