import { afterEach, describe, expect, it, vi } from "vitest";
import {
  defaultDeviceValue,
  readChoice,
  readJsonObject,
  readLiveFontSize,
  readPref,
  readRecordingDevice,
  readRecordingSource,
  readStartedDevice,
  StorageKeys,
  writeJson,
  writePref,
  writeStartedDevice,
} from "@/lib/storage";

afterEach(() => {
  vi.restoreAllMocks();
});

describe("stored preferences", () => {
  it("has thirteen keys, all under parlox.", () => {
    const keys = Object.values(StorageKeys);
    expect(keys).toHaveLength(13);
    expect(new Set(keys).size).toBe(13);
    for (const k of keys) expect(k.startsWith("parlox.")).toBe(true);
  });

  it("counts a storage that throws as empty and drops writes", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("SecurityError");
    });
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    expect(readPref(StorageKeys.theme)).toBeNull();
    expect(() => writePref(StorageKeys.theme, "dark")).not.toThrow();
    expect(readChoice(StorageKeys.meetingsGroupBy, ["date", "project"], "date")).toBe("date");
    expect(readLiveFontSize()).toBe(16);
  });

  it("reads only the allowed values", () => {
    writePref(StorageKeys.meetingsGroupBy, "project");
    expect(readChoice(StorageKeys.meetingsGroupBy, ["date", "project"], "date")).toBe("project");
    writePref(StorageKeys.meetingsGroupBy, "Project");
    expect(readChoice(StorageKeys.meetingsGroupBy, ["date", "project"], "date")).toBe("date");
  });

  it.each([
    ["20", 20],
    ["19", 16],
    ["16.0", 16],
    ["", 16],
    ["28", 28],
    [" 15", 16],
  ])("live font size %j reads as %d", (stored, want) => {
    writePref(StorageKeys.liveFontSize, stored);
    expect(readLiveFontSize()).toBe(want);
  });

  it("reads JSON objects and nothing else", () => {
    writeJson(StorageKeys.startFlow, { lang: "vi", twoWay: true });
    expect(readJsonObject(StorageKeys.startFlow)).toEqual({ lang: "vi", twoWay: true });
    for (const bad of ["[1]", "null", "3", "{oops"]) {
      writePref(StorageKeys.startFlow, bad);
      expect(readJsonObject(StorageKeys.startFlow)).toBeNull();
    }
  });

  it("falls back to the microphone when computer audio is not known to work", () => {
    writePref(StorageKeys.recordingSource, "both");
    expect(readRecordingSource(true)).toBe("both");
    expect(readRecordingSource(false)).toBe("mic");
    expect(readRecordingSource(undefined)).toBe("mic");
    writePref(StorageKeys.recordingSource, "speaker");
    expect(readRecordingSource(true)).toBe("mic");
  });

  it("uses a stored device only while it is connected", () => {
    const devices = [{ ID: "a" }, { ID: "b" }];
    expect(readRecordingDevice(devices)).toBe(defaultDeviceValue);
    writePref(StorageKeys.recordingDevice, "b");
    expect(readRecordingDevice(devices)).toBe("b");
    expect(readRecordingDevice([{ ID: "a" }])).toBe(defaultDeviceValue);
  });

  it("keeps the started device as {meetingId, device}", () => {
    writeStartedDevice("m1", "usb-mic");
    expect(JSON.parse(localStorage.getItem(StorageKeys.recordingStartedDevice) ?? "")).toEqual({
      meetingId: "m1",
      device: "usb-mic",
    });
    expect(readStartedDevice("m1")).toBe("usb-mic");
    expect(readStartedDevice("m2")).toBe("");
  });

  it.each([
    { name: "the earlier {id, device} of the meeting", stored: { id: "m1", device: "usb-mic" }, want: "usb-mic" },
    { name: "the earlier shape of another meeting", stored: { id: "m2", device: "usb-mic" }, want: "" },
    { name: "a device that is not text", stored: { meetingId: "m1", device: 3 }, want: "" },
  ])("reads $name", ({ stored, want }) => {
    writeJson(StorageKeys.recordingStartedDevice, stored);
    expect(readStartedDevice("m1")).toBe(want);
    if (want) {
      // Read once, it is stored anew in the present shape.
      expect(readJsonObject(StorageKeys.recordingStartedDevice)).toEqual({ meetingId: "m1", device: want });
    }
  });
});
