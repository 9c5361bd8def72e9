import { describe, expect, it } from "vitest";
import { colorFamilies, colorFamilyLabel, safeColor } from "./colors";
import { formatBytes, formatDateTime, formatDuration, formatDurationMs } from "./format";
import { kindLabel } from "./kinds";

describe("display helpers", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048576, "1.0 MB"],
    [1073741824, "1.00 GB"],
  ])("formatBytes(%d) is %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [0, "—"],
    [undefined, "—"],
    [new Date(2024, 2, 5, 9, 7).getTime(), "2024-03-05 09:07"],
    [new Date(2024, 11, 31, 23, 59, 59).getTime(), "2024-12-31 23:59"],
  ])("formatDateTime(%s) is %s", (ms, text) => expect(formatDateTime(ms)).toBe(text));

  it.each([
    [59.4, "0:59"],
    [65, "1:05"],
    [3600, "1:00:00"],
    [3725, "1:02:05"],
    [0, ""],
    [-3, ""],
    [Number.NaN, ""],
    [Infinity, ""],
    [null, ""],
  ])("formatDuration(%s) is %s", (s, text) => expect(formatDuration(s)).toBe(text));

  it.each([
    [4000, "0:04"],
    [3_725_000, "1:02:05"],
    [0, ""],
    [undefined, ""],
  ])("formatDurationMs(%s) is %s", (ms, text) => expect(formatDurationMs(ms)).toBe(text));

  it.each([
    ["image", "图片"],
    ["archive", "压缩包"],
    ["toString", "toString"],
    ["widget", "widget"],
  ])("kind %s shows as %s", (kind, label) => expect(kindLabel(kind)).toBe(label));

  it("lists the twelve colour families in order and shows unknown ones by key", () => {
    expect(colorFamilies.map((f) => f.key).join(",")).toBe(
      "red,orange,yellow,green,teal,blue,purple,pink,brown,black,gray,white",
    );
    expect(colorFamilyLabel("teal")).toBe("青");
    expect(colorFamilyLabel("unknown")).toBe("unknown");
  });

  it.each([
    ["#a1B2c3", "#a1B2c3"],
    ["#abc", null],
    ["red", null],
    ["#a1b2c3;background:url(x)", null],
    [null, null],
  ])("catalogue colour %s is used as %s", (value, used) => expect(safeColor(value)).toBe(used));
});
