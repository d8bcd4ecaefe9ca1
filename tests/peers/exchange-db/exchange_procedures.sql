-- The exchange's side of the database transport: the four procedures the gateway calls,
-- over two tables. ctci_inbox holds the rows the gateway put for the exchange;
-- ctci_outbox holds the rows the exchange wrote for the gateway, taken by the gateway's
-- polls in the order they were written.
CREATE TABLE ctci_sessions (
    cid integer PRIMARY KEY,
    opened timestamptz NOT NULL,
    closed timestamptz
);
CREATE TABLE ctci_inbox (
    id bigserial PRIMARY KEY,
    cid integer NOT NULL,
    msg bytea NOT NULL
);
CREATE TABLE ctci_outbox (
    id bigserial PRIMARY KEY,
    cid integer NOT NULL,
    msg bytea NOT NULL
);
CREATE INDEX ctci_inbox_cid ON ctci_inbox (cid, id);
CREATE INDEX ctci_outbox_cid ON ctci_outbox (cid, id);

CREATE PROCEDURE init_session_sp(con_id integer)
LANGUAGE plpgsql AS $$
BEGIN
    INSERT INTO ctci_sessions (cid, opened) VALUES (con_id, now())
    ON CONFLICT (cid) DO UPDATE SET opened = excluded.opened, closed = NULL;
END $$;

CREATE PROCEDURE term_session_sp(con_id integer)
LANGUAGE plpgsql AS $$
BEGIN
    UPDATE ctci_sessions SET closed = now() WHERE cid = con_id;
END $$;

-- Rows keep the order of the array.
CREATE PROCEDURE put_ctci_messages_sp(con_id integer, msgs bytea[])
LANGUAGE plpgsql AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM ctci_sessions WHERE cid = con_id AND closed IS NULL) THEN
        RAISE EXCEPTION 'no open session for connection %', con_id;
    END IF;
    INSERT INTO ctci_inbox (cid, msg)
    SELECT con_id, m FROM unnest(msgs) WITH ORDINALITY AS t (m, n) ORDER BY n;
END $$;

-- Up to 256 rows, oldest first; taken rows are gone once the caller commits.
CREATE PROCEDURE get_ctci_messages_sp(con_id integer, OUT msgs bytea[])
LANGUAGE plpgsql AS $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM ctci_sessions WHERE cid = con_id AND closed IS NULL) THEN
        RAISE EXCEPTION 'no open session for connection %', con_id;
    END IF;
    WITH taken AS (
        DELETE FROM ctci_outbox
        WHERE id IN (SELECT id FROM ctci_outbox WHERE cid = con_id
                     ORDER BY id LIMIT 256 FOR UPDATE SKIP LOCKED)
        RETURNING id, msg)
    SELECT coalesce(array_agg(msg ORDER BY id), '{}') INTO msgs FROM taken;
END $$;
