// The inspector of the selected session: request and response panels.
export { SessionInspector } from "./SessionInspector";
