import { describe, expect, it } from "vitest";
import { mergeGuests, speakerSuggestions, tidyName } from "@/lib/people";

describe("guest merge", () => {
  const listed = [{ name: "Lan", email: "lan@example.com" }, { name: "", email: "bao@example.com" }, { name: "Minh" }];
  it.each([
    {
      name: "a known e-mail under another name keeps the listed name",
      parsed: [{ name: "Lan Nguyen", email: "LAN@example.com" }],
      want: listed,
    },
    {
      name: "a listed guest without a name takes the pasted one",
      parsed: [{ name: "Bảo", email: "bao@example.com" }],
      want: [listed[0], { name: "Bảo", email: "bao@example.com" }, listed[2]],
    },
    { name: "names match only between guests without e-mail", parsed: [{ name: "minh" }], want: listed },
    {
      name: "a name that is listed with an e-mail is another guest",
      parsed: [{ name: "Lan" }],
      want: [...listed, { name: "Lan" }],
    },
    {
      name: "new guests are appended in order",
      parsed: [{ name: "An", email: "an@example.com" }, { name: "Hoa" }],
      want: [...listed, { name: "An", email: "an@example.com" }, { name: "Hoa" }],
    },
  ])("$name", ({ parsed, want }) => {
    expect(mergeGuests(listed, parsed)).toEqual(want);
  });

  // The service leaves an empty name out: a bare address without a name in its
  // local part is stored and parsed as {email} alone.
  const nameless = [{ email: "12345@example.com" }];
  it.each([
    {
      name: "a nameless listed guest takes the pasted name",
      current: nameless,
      parsed: [{ name: "Lan Trần", email: "12345@example.com" }],
      want: [{ name: "Lan Trần", email: "12345@example.com" }],
    },
    {
      name: "a nameless pasted guest keeps the listed name",
      current: [{ name: "Lan Trần", email: "12345@example.com" }],
      parsed: nameless,
      want: [{ name: "Lan Trần", email: "12345@example.com" }],
    },
    { name: "a nameless guest pasted again stays one guest", current: nameless, parsed: nameless, want: nameless },
    {
      name: "a nameless pasted guest with a new address is appended",
      current: [{ name: "Minh" }],
      parsed: [{ email: "678@example.com" }],
      want: [{ name: "Minh" }, { email: "678@example.com" }],
    },
  ])("$name", ({ current, parsed, want }) => {
    expect(mergeGuests(current, parsed)).toEqual(want);
  });
});

describe("speaker suggestions", () => {
  it("lists guests but the user, then people, then participants, once each, without the typed name", () => {
    const got = speakerSuggestions(
      [
        { name: "Me Myself", email: "ME@example.com" },
        { name: " Lan ", email: "lan@example.com" },
        { name: "" },
        { email: "12345@example.com" },
      ],
      ["me@example.com"],
      [{ name: "lan" }, { name: "Bảo" }],
      ["Minh", "bảo", "An"],
      "minh",
    );
    expect(got).toEqual(["Lan", "Bảo", "An"]);
  });

  it("offers at most eight", () => {
    const many = Array.from({ length: 12 }, (_, i) => `P${i}`);
    expect(speakerSuggestions([], [], [], many, "")).toHaveLength(8);
  });

  it.each([
    ["  Lan   Nguyễn \t Thị ", "Lan Nguyễn Thị"],
    ["", ""],
  ])("tidies %j", (given, want) => {
    expect(tidyName(given)).toBe(want);
  });
});
