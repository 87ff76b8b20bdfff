// The body viewer of a request or response and the hex viewer.
export { BodyViewer } from "./BodyViewer";
export { ActionBar } from "../../ui/body/ActionBar";
export { CodeViewer } from "../../ui/code/CodeViewer";
export { HexViewerV2 } from "../../ui/hex/HexViewerV2";
export { HttpBodyViewer, JsonViewer } from "../../ui/body/HttpBodyViewer";
export { useBodyLoader } from "../../ui/body/useBodyLoader";
export type { BodyLoader, BodyValue, BodyDirection } from "../../ui/body/useBodyLoader";
