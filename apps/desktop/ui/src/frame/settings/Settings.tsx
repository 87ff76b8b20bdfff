// The settings window.
export function Settings() {
  return <div className="settings" />;
}
