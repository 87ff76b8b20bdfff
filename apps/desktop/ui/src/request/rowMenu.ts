// The composer's part of a session row's menu: the retries and "编辑请求...".
// Importing this module registers them; their code comes with their first use.
import { registerRowMenuActions } from "../models/rowMenu";

function composerAction(run: (module: typeof import("./rowRequests")) => Promise<unknown>): void {
  void import("./rowRequests").then(run, (error: unknown) => console.error("执行重试失败", error));
}

registerRowMenuActions({
  retry: (row, item) => composerAction((module) => module.retryRow(row, item)),
  editRequest: (row) => composerAction((module) => module.editRequest(row)),
});
