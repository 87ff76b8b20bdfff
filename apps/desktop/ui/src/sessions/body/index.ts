// The body viewer of a request or response and the hex viewer.
export { BodyViewer } from "./BodyViewer";
export { ActionBar } from "./ActionBar";
export { CodeViewer } from "./CodeViewer";
export { HexViewerV2 } from "./HexViewerV2";
export { HttpBodyViewer, JsonViewer } from "./HttpBodyViewer";
export { useBodyLoader } from "./useBodyLoader";
export type { BodyLoader, BodyValue, BodyDirection } from "./useBodyLoader";
