// The detail area without a selected session.
export function NoSelection({ text }: { text: string }) {
  return (
    <div
      data-testid="session-inspector"
      style={{
        height: "100%",
        display: "flex",
        alignItems: "center",
        justifyContent: "center",
        color: "var(--gray-10)",
        fontSize: "var(--font-size-2)",
      }}
    >
      {text}
    </div>
  );
}
