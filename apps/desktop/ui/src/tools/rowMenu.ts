// The tools' part of a session row's menu: the code snippet, the QR code and
// "重试并对比响应(Raw)". Importing this module registers them; the comparison's
// code comes with its first use.
import { registerRowMenuActions } from "../models/rowMenu";
import { openSessionQr, openSessionSnippet } from "./sessionDialogs";

registerRowMenuActions({
  openSnippet: (row) => void openSessionSnippet(row),
  openQr: openSessionQr,
  retryAndCompare: (row) =>
    void import("./compare").then(
      (module) => module.retryAndCompare(row),
      (error: unknown) => console.error("重试并对比响应失败", error),
    ),
});
