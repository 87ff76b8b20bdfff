import { describe, expect, test } from "vitest";

import type { DownloadEvent } from "./update";
import { NO_PROGRESS, nextProgress, progressText, readInline, readReleaseNotes } from "./update";

function run(events: DownloadEvent[]) {
  return events.reduce(nextProgress, NO_PROGRESS);
}

describe("download progress", () => {
  test.each<[string, DownloadEvent[], string]>([
    ["nothing yet", [], "下载进度: 0.0%"],
    [
      "a third",
      [
        { event: "Started", data: { contentLength: 300 } },
        { event: "Progress", data: { chunkLength: 100 } },
      ],
      "下载进度: 33.3%",
    ],
    [
      "two chunks",
      [
        { event: "Started", data: { contentLength: 1000 } },
        { event: "Progress", data: { chunkLength: 250 } },
        { event: "Progress", data: { chunkLength: 251 } },
      ],
      "下载进度: 50.1%",
    ],
    [
      "an unknown length leaves the figure",
      [
        { event: "Started", data: { contentLength: null } },
        { event: "Progress", data: { chunkLength: 100 } },
      ],
      "下载进度: 0.0%",
    ],
    ["finished", [{ event: "Started", data: { contentLength: null } }, { event: "Finished" }], "下载进度: 100.0%"],
    [
      "a second start counts again",
      [
        { event: "Started", data: { contentLength: 10 } },
        { event: "Progress", data: { chunkLength: 10 } },
        { event: "Started", data: { contentLength: 100 } },
        { event: "Progress", data: { chunkLength: 10 } },
      ],
      "下载进度: 10.0%",
    ],
  ])("%s", (_, events, text) => {
    expect(progressText(run(events))).toBe(text);
  });
});

describe("release notes", () => {
  test("headings, lists, rules and links", () => {
    const notes = [
      "## What's new",
      "- Faster tables",
      "- [Docs](https://example.test/docs)",
      "",
      "---",
      "### Fixes",
      "1. One",
      "2. Two",
      "A line",
      "that goes on.",
    ].join("\n");
    expect(readReleaseNotes(notes)).toEqual([
      { kind: "heading", content: [{ kind: "text", text: "What's new" }] },
      {
        kind: "list",
        ordered: false,
        items: [
          [{ kind: "text", text: "Faster tables" }],
          [{ kind: "link", text: "Docs", href: "https://example.test/docs" }],
        ],
      },
      { kind: "rule" },
      { kind: "heading", content: [{ kind: "text", text: "Fixes" }] },
      { kind: "list", ordered: true, items: [[{ kind: "text", text: "One" }], [{ kind: "text", text: "Two" }]] },
      { kind: "paragraph", content: [{ kind: "text", text: "A line that goes on." }] },
    ]);
  });

  test("only web and mail addresses become links", () => {
    expect(readInline("see [here](javascript:alert(1)) and [mail](mailto:a@b.test)")).toEqual([
      { kind: "text", text: "see [here](javascript:alert(1)) and " },
      { kind: "link", text: "mail", href: "mailto:a@b.test" },
    ]);
  });
});
