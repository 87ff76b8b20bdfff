// The rate limit form: the stage's direction throttled by preset or by hand, or offline.
import { Button, Flex, Text } from "@radix-ui/themes";

import type { ActionOf } from "../../model";
import { CommitField, Field, numberOr } from "../fields";
import type { ActionFormProps } from "./shared";

const RATE_PRESETS = [
  { label: "高速4G", max: 10000, burst: 20000 },
  { label: "低速4G", max: 3000, burst: 6000 },
  { label: "3G", max: 384, burst: 768 },
];

export function RateLimitForm({ action, onChange, stage, readOnly }: ActionFormProps<ActionOf<"rate_limit">>) {
  const key = stage === "response" ? "responseSpeed" : "requestSpeed";
  const other = stage === "response" ? "requestSpeed" : "responseSpeed";
  const speed = action[key] ?? null;
  const offline = action.mode === "offline";
  const throttle = (next: { max: number; burst?: number | null } | null) => {
    const out: ActionOf<"rate_limit"> = { ...action, mode: "throttle" };
    delete out[other];
    if (next) out[key] = next;
    else delete out[key];
    onChange(out);
  };
  return (
    <Flex direction="column" gap="2">
      <Flex gap="1" wrap="wrap">
        {RATE_PRESETS.map((p) => (
          <Button
            key={p.label}
            size="1"
            disabled={readOnly}
            variant={!offline && speed?.max === p.max && speed?.burst === p.burst ? "solid" : "soft"}
            onClick={() => throttle({ max: p.max, burst: p.burst })}
          >
            {p.label}
          </Button>
        ))}
        <Button
          size="1"
          disabled={readOnly}
          variant={offline ? "solid" : "soft"}
          onClick={() => onChange({ ...action, mode: "offline", [key]: speed ?? { max: 1000, burst: 2000 } })}
        >
          离线
        </Button>
        <Button size="1" color="gray" variant="soft" disabled={readOnly} onClick={() => throttle(null)}>
          清空
        </Button>
      </Flex>
      <Flex gap="2">
        <Field label="最大 (kbps)">
          <CommitField
            label="最大 (kbps)"
            value={speed ? String(speed.max) : ""}
            disabled={readOnly || offline}
            onCommit={(t) =>
              t.trim() === "" ? throttle(null) : throttle({ ...(speed ?? {}), max: Math.round(numberOr(t, 0)) })
            }
          />
        </Field>
        <Field label="突发 (kbps)">
          <CommitField
            label="突发 (kbps)"
            value={speed?.burst !== null && speed?.burst !== undefined ? String(speed.burst) : ""}
            disabled={readOnly || offline}
            onCommit={(t) => {
              const base = { max: speed?.max ?? 0 };
              throttle(t.trim() === "" ? base : { ...base, burst: Math.round(numberOr(t, 0)) });
            }}
          />
        </Field>
      </Flex>
      {offline && (
        <Text size="1" color="orange">
          {stage === "response"
            ? "该动作会在响应阶段中断传输，模拟下载中断或离线。"
            : "该动作会在代理侧直接返回 503，不连接目标服务器。"}
        </Text>
      )}
    </Flex>
  );
}
