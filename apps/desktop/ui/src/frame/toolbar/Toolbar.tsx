import { startWindowDrag, WindowControls } from "../WindowControls";

// The main window's toolbar.
export function Toolbar() {
  return (
    <header className="toolbar" data-drag-region onMouseDown={startWindowDrag}>
      <div className="toolbar-spacer" />
      <WindowControls />
    </header>
  );
}
