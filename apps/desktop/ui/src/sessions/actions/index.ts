// The session rows' context menu and the inline colour and note editors.
export { SessionContextMenu } from "./SessionContextMenu";
export { ColorCell } from "./ColorCell";
export { NotesCell } from "./NotesCell";
export { ClearSessionsButton } from "./ClearSessionsButton";
export { highlightColors, colorName } from "./palette";
export type { HighlightColor } from "./palette";
