import {
  AlertDialog,
  Badge,
  Box,
  Button,
  Card,
  Code,
  Flex,
  Heading,
  IconButton,
  Spinner,
  Text,
  TextField,
} from "@radix-ui/themes";
import { useCallback, useEffect, useRef, useState } from "react";

import { commands } from "../../platform/commands";
import { initialValues, leftOutOfRunAll, runAllItems, TEST_GROUPS } from "./items";
import type { TestItem } from "./items";
import { resultText } from "./params";
import "./mobileTest.css";

type Outcome = { state: "running" } | { state: "ok" | "error"; ms: number; text: string };

const TOTAL = TEST_GROUPS.reduce((sum, group) => sum + group.items.length, 0);
// A longer result shows its start until asked: a megabyte in one text node
// holds the page up.
const SHOWN_CHARS = 20000;

function ResultText({ text }: { text: string }) {
  const [whole, setWhole] = useState(false);
  const cut = !whole && text.length > SHOWN_CHARS;
  return (
    <>
      <pre className="mobile-test-result">{cut ? text.slice(0, SHOWN_CHARS) : text}</pre>
      {cut && (
        <Button size="1" variant="soft" onClick={() => setWhole(true)}>
          {`Show all (${text.length.toLocaleString("en")} characters)`}
        </Button>
      )}
    </>
  );
}

function RunAllButton({ onRun }: { onRun: () => void }) {
  const runs = runAllItems().length;
  const left = leftOutOfRunAll().map((entry) => entry.command);
  return (
    <AlertDialog.Root>
      <AlertDialog.Trigger>
        <Button>▶ Run All (no params)</Button>
      </AlertDialog.Trigger>
      <AlertDialog.Content maxWidth="480px">
        <AlertDialog.Title>Run all commands without parameters?</AlertDialog.Title>
        <AlertDialog.Description size="2">
          {`${runs} commands run one after another. Left out, because they delete data or change the system: ${left.join(", ")}. Run those with their own ▶ Run.`}
        </AlertDialog.Description>
        <Flex gap="3" mt="4" justify="end">
          <AlertDialog.Cancel>
            <Button variant="soft" color="gray">
              Cancel
            </Button>
          </AlertDialog.Cancel>
          <AlertDialog.Action>
            <Button onClick={onRun}>Run</Button>
          </AlertDialog.Action>
        </Flex>
      </AlertDialog.Content>
    </AlertDialog.Root>
  );
}

function errorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

// A harness that calls the backend's commands one by one with hand-typed
// parameters and shows what each answers.
export function MobileTestPage() {
  const [outcomes, setOutcomes] = useState<Record<string, Outcome>>({});
  const [values, setValues] = useState<Record<string, Record<string, string>>>(() =>
    Object.fromEntries(
      TEST_GROUPS.flatMap((group) => group.items.map((entry) => [entry.command, initialValues(entry)])),
    ),
  );
  const [closed, setClosed] = useState<Set<string>>(new Set());
  // Bumped by "Clear": a run started before it writes nothing more.
  const generation = useRef(0);
  const scroller = useRef<HTMLDivElement>(null);
  const valuesRef = useRef(values);
  valuesRef.current = values;

  // Samples on the proxy's own port, unless the user typed over them.
  useEffect(() => {
    let alive = true;
    void commands.getConfig().then((answer) => {
      if (!alive || answer.status !== "ok" || !(answer.data.port > 0)) return;
      const port = answer.data.port;
      setValues((all) => {
        const next = { ...all };
        for (const entry of TEST_GROUPS.flatMap((group) => group.items)) {
          for (const param of entry.params) {
            if (!param.onProxy || next[entry.command]?.[param.name] !== param.initial) continue;
            next[entry.command] = { ...next[entry.command], [param.name]: param.onProxy(port) };
          }
        }
        return next;
      });
    });
    return () => {
      alive = false;
    };
  }, []);

  const runItem = useCallback(async (entry: TestItem, round = generation.current) => {
    setOutcomes((all) => ({ ...all, [entry.command]: { state: "running" } }));
    const started = performance.now();
    let outcome: Outcome;
    try {
      const data = await entry.run(valuesRef.current[entry.command] ?? {});
      outcome = { state: "ok", ms: Math.round(performance.now() - started), text: resultText(data) };
    } catch (error) {
      outcome = { state: "error", ms: Math.round(performance.now() - started), text: errorMessage(error) };
    }
    if (round !== generation.current) return;
    setOutcomes((all) => ({ ...all, [entry.command]: outcome }));
  }, []);

  const runAll = async () => {
    const round = generation.current;
    for (const entry of runAllItems()) {
      if (round !== generation.current) return;
      await runItem(entry, round);
    }
  };

  const clear = () => {
    generation.current += 1;
    setOutcomes({});
  };

  const list = Object.values(outcomes);
  const succeeded = list.filter((outcome) => outcome.state === "ok").length;
  const failed = list.filter((outcome) => outcome.state === "error").length;
  const running = list.filter((outcome) => outcome.state === "running").length;

  return (
    <div className="mobile-test" ref={scroller} data-testid="mobile-test">
      <Flex className="mobile-test-header" align="center" gap="3" wrap="wrap" p="3">
        <Heading size="5">🧪 Mobile API Test</Heading>
        <Badge color="gray">{`Total: ${TOTAL}`}</Badge>
        <Badge color="green">{`✓ ${succeeded}`}</Badge>
        <Badge color="red">{`✗ ${failed}`}</Badge>
        {running > 0 && <Badge color="amber">{`⏳ ${running}`}</Badge>}
        <Flex gap="2" ml="auto">
          <RunAllButton onRun={() => void runAll()} />
          <Button variant="soft" color="gray" onClick={clear}>
            ✕ Clear
          </Button>
        </Flex>
      </Flex>

      <Flex direction="column" gap="3" p="3">
        {TEST_GROUPS.map((group) => {
          const open = !closed.has(group.id);
          const ok = group.items.filter((entry) => outcomes[entry.command]?.state === "ok").length;
          const bad = group.items.filter((entry) => outcomes[entry.command]?.state === "error").length;
          return (
            <Card key={group.id} data-testid={`group-${group.id}`}>
              <button
                type="button"
                className="mobile-test-group"
                aria-expanded={open}
                onClick={() =>
                  setClosed((all) => {
                    const next = new Set(all);
                    if (next.has(group.id)) next.delete(group.id);
                    else next.add(group.id);
                    return next;
                  })
                }
              >
                <Text weight="bold">{`${group.emoji} ${group.label}`}</Text>
                <Text size="1" color="gray">
                  {`${group.items.length}${ok > 0 ? ` · ✓${ok}` : ""}${bad > 0 ? ` · ✗${bad}` : ""}`}
                </Text>
              </button>
              {open && (
                <Flex direction="column" gap="2" mt="2">
                  {group.items.map((entry) => {
                    const outcome = outcomes[entry.command];
                    return (
                      <Box key={entry.command} className="mobile-test-item" data-testid={`item-${entry.command}`}>
                        <Flex align="center" gap="2" wrap="wrap">
                          <Button size="1" disabled={outcome?.state === "running"} onClick={() => void runItem(entry)}>
                            {outcome?.state === "running" ? <Spinner size="1" /> : "▶ Run"}
                          </Button>
                          <Code>{entry.command}</Code>
                          {entry.params.map((param) => (
                            <TextField.Root
                              key={param.name}
                              size="1"
                              className="mobile-test-param"
                              aria-label={`${entry.command} ${param.name}`}
                              placeholder={param.hint}
                              value={values[entry.command]?.[param.name] ?? ""}
                              onChange={(event) => {
                                const text = event.target.value;
                                setValues((all) => ({
                                  ...all,
                                  [entry.command]: { ...all[entry.command], [param.name]: text },
                                }));
                              }}
                            />
                          ))}
                        </Flex>
                        {outcome && outcome.state !== "running" && (
                          <Box mt="1" data-testid={`result-${entry.command}`} data-state={outcome.state}>
                            <Text size="1" color={outcome.state === "ok" ? "green" : "red"} weight="bold">
                              {outcome.state === "ok" ? "✓ Success" : "✗ Error"}
                            </Text>
                            <Text size="1" color="gray">{` ${outcome.ms}ms`}</Text>
                            <ResultText key={`${outcome.ms}:${outcome.text.length}`} text={outcome.text} />
                          </Box>
                        )}
                      </Box>
                    );
                  })}
                </Flex>
              )}
            </Card>
          );
        })}
      </Flex>

      <IconButton
        className="mobile-test-top"
        radius="full"
        aria-label="↑"
        onClick={() => scroller.current?.scrollTo({ top: 0, behavior: "smooth" })}
      >
        ↑
      </IconButton>
    </div>
  );
}
