import { describe, expect, test } from "vitest";

import { THRESHOLD_REFUSED, bytesFromMb, checkThresholds, formatMb } from "./thresholds";

describe("megabytes and bytes", () => {
  test.each([
    ["0.5", 524288],
    ["10", 10485760],
    ["1", 1048576],
    [" 2 ", 2097152],
    // Above what the input offers, typed by hand: taken as it is.
    ["2048", 2147483648],
    ["0.0000005", 1],
    ["0", null],
    ["-1", null],
    ["", null],
    ["abc", null],
    // Rounds to no byte at all.
    ["0.0000001", null],
    ["1e300", null],
  ])("%j MB -> %s bytes", (text, bytes) => {
    expect(bytesFromMb(text)).toBe(bytes);
  });

  test.each([
    [10485760, "10"],
    [524288, "0.5"],
    [1048576 * 1024, "1024"],
    [1000000, "0.953674"],
  ])("%d bytes show as %j MB", (bytes, text) => {
    expect(formatMb(bytes)).toBe(text);
  });
});

describe("checkThresholds", () => {
  const configured = { requestBytes: 10485760, responseBytes: 1000000 };
  test.each([
    ["nothing changed", "10", "0.953674", { ok: true, requestBytes: 10485760, responseBytes: 1000000, changed: false }],
    [
      "the same value written otherwise",
      "10.0",
      "0.953674",
      { ok: true, requestBytes: 10485760, responseBytes: 1000000, changed: false },
    ],
    [
      "a request threshold of 0.5 MB",
      "0.5",
      "0.953674",
      { ok: true, requestBytes: 524288, responseBytes: 1000000, changed: true },
    ],
    [
      "a response threshold of 2 MB",
      "10",
      "2",
      { ok: true, requestBytes: 10485760, responseBytes: 2097152, changed: true },
    ],
    ["a request threshold of 0", "0", "2", { ok: false, message: THRESHOLD_REFUSED }],
    ["a negative response threshold", "10", "-3", { ok: false, message: THRESHOLD_REFUSED }],
    ["an empty input", "", "2", { ok: false, message: THRESHOLD_REFUSED }],
  ])("%s", (_, request, response, expected) => {
    expect(checkThresholds(request, response, configured)).toEqual(expected);
  });
});
