/*
 * Keeps the shared state of streaming sessions, studio keys, rate-limit buckets and diagnostic
 * reports in Redis. Each operation runs as one Lua script, so its reads and writes happen together
 * on the server. Session operations go through runSession, which supplies the ten keys and twelve
 * leading arguments the shared prologue expects, followed by the operation's own arguments.
 * errorNamed turns a script's first reply word into a StoreError, and the rest of the reply is
 * read by position. The plug-in side is checked by holder address and optional token, and the
 * listener page side by listener id and key.
 */
#include "RedisStore.h"

#include "Ids.h"
#include "Json.h"

#include <algorithm>
#include <cmath>

namespace orvane::service
{
namespace
{
// Each random byte gives two hex characters, so halving the wanted length gives the number of
// bytes to draw.
constexpr std::size_t listenerIdBytes = listenerIdLength / 2;
constexpr std::size_t secretBytes = secretLength / 2;

// What every session script shares. KEYS: 1 the session hash, 2 its listeners (id -> record), 3 their offers,
// 4 their answers, 5 the index of sessions (member: the session's name, score: the earliest time at which
// something of it, its holder or a listener, may have expired), 6 the offer counter, 7 the session epoch
// counter, 8 the bytes of stored descriptions, 9 sessions per origin address, 10 of those, the ones opened by
// pages and never held. ARGV: 1 now (ms), 2 holder time-out, 3 listener time-out, 4 session cap, 5 listener
// cap, 6 the session's name in the index, 7 the key prefix, 8 sessions per address, 9 page-opened sessions
// per address, 10 seats per address, 11 the budget of stored descriptions, 12 the caller's address key
// (digest), then the operation's.
//
// The session hash: ha, ht, hs (holder address, token or "", last seen; all absent without a holder), p
// (paused), rb, rv, rd (the plug-in's report), e (epoch), n (listeners ever joined, for the joining order),
// o (the address key that brought it into the table), pg ("1" while opened by a page and never held).
// A listener's record: "seen,offerSeq,bufferMs,answered,listening,order,offerBytes,answerBytes,address,key".
//
// Sessions leave only through these scripts (the sweep included), never by key expiry, so the counts per
// address and the bytes of descriptions stay exact.
constexpr std::string_view prologue = R"lua(
local S, L, O, A, Z, SEQ, EPOCH = KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5], KEYS[6], KEYS[7]
local SDP, ORIGINS, PAGE_ORIGINS = KEYS[8], KEYS[9], KEYS[10]
local now = tonumber(ARGV[1])
local holderTimeout = tonumber(ARGV[2])
local listenerTimeout = tonumber(ARGV[3])
local maxSessions = tonumber(ARGV[4])
local maxListeners = tonumber(ARGV[5])
local member = ARGV[6]
local prefix = ARGV[7]
local maxPerAddress = tonumber(ARGV[8])
local maxPagePerAddress = tonumber(ARGV[9])
local maxSeatsPerAddress = tonumber(ARGV[10])
local maxSdpBytes = tonumber(ARGV[11])
local caller = ARGV[12]
local args = {}
for i = 13, #ARGV do args[#args + 1] = ARGV[i] end

local function int(n) return string.format('%d', n) end

-- Secrets are compared through their digests, so the time taken says nothing about how much matched.
local function sameSecret(a, b)
  return a ~= nil and a ~= false and a ~= '' and b ~= nil and redis.sha1hex(a) == redis.sha1hex(b)
end

local function loadSession(key)
  local flat = redis.call('HGETALL', key)
  if #flat == 0 then return nil end
  local s = {}
  for i = 1, #flat, 2 do s[flat[i]] = flat[i + 1] end
  return s
end

local function decode(id, value)
  local seen, seq, buf, ans, lis, order, ob, ab, addr, key =
    string.match(value, '^(%d+),(%d+),(%d+),(%d),(%d),(%d+),(%d+),(%d+),([^,]*),(.*)$')
  return {id = id, seen = tonumber(seen), seq = tonumber(seq), buf = tonumber(buf), ans = ans == '1',
          lis = lis == '1', order = tonumber(order), ob = tonumber(ob) or 0, ab = tonumber(ab) or 0,
          addr = addr, key = key}
end

local function save(listenersKey, l)
  redis.call('HSET', listenersKey, l.id, int(l.seen) .. ',' .. int(l.seq) .. ',' .. int(l.buf) .. ',' ..
    (l.ans and '1' or '0') .. ',' .. (l.lis and '1' or '0') .. ',' .. int(l.order) .. ',' .. int(l.ob) .. ',' ..
    int(l.ab) .. ',' .. l.addr .. ',' .. l.key)
end

local function sdpBytes() return tonumber(redis.call('GET', SDP)) or 0 end
local function charge(bytes) if bytes ~= 0 then redis.call('INCRBY', SDP, int(bytes)) end end
local function budgetAllows(bytes, freed) return sdpBytes() - freed + bytes <= maxSdpBytes end

local function uncount(hash, origin)
  if origin and origin ~= '' and redis.call('HINCRBY', hash, origin, -1) <= 0 then redis.call('HDEL', hash, origin) end
end

local function holderLive(s)
  return s.hs ~= nil and now - tonumber(s.hs) < holderTimeout
end

local function removeListener(listenersKey, offersKey, answersKey, l)
  charge(-(l.ob + l.ab))
  redis.call('HDEL', listenersKey, l.id)
  redis.call('HDEL', offersKey, l.id)
  redis.call('HDEL', answersKey, l.id)
end

-- The live listeners in joining order; expired ones are removed with their offers and answers.
local function prune(listenersKey, offersKey, answersKey)
  local flat = redis.call('HGETALL', listenersKey)
  local live = {}
  for i = 1, #flat, 2 do
    local l = decode(flat[i], flat[i + 1])
    if l.seen == nil then
      redis.call('HDEL', listenersKey, flat[i])
    elseif now - l.seen >= listenerTimeout then
      removeListener(listenersKey, offersKey, answersKey, l)
    else
      live[#live + 1] = l
    end
  end
  table.sort(live, function(a, b) return a.order < b.order end)
  return live
end

local function find(listeners, id)
  for _, l in ipairs(listeners) do
    if l.id == id then return l end
  end
  return nil
end

-- Removes a session with everything it holds; its origin gets its share back.
local function erase(name, s)
  local base = prefix .. 'session:{' .. name .. '}'
  local flat = redis.call('HGETALL', base .. ':listeners')
  for i = 1, #flat, 2 do
    local l = decode(flat[i], flat[i + 1])
    if l.seen ~= nil then charge(-(l.ob + l.ab)) end
  end
  redis.call('DEL', base, base .. ':listeners', base .. ':offers', base .. ':answers')
  redis.call('ZREM', Z, name)
  if s then
    uncount(ORIGINS, s.o)
    if s.pg == '1' then uncount(PAGE_ORIGINS, s.o) end
  end
end

-- Records that something of the session expires at 'untilMs' unless heard from again. The index keeps the
-- earliest such time: the sweep looks at the session then, drops what has expired and files the next time.
local function touch(untilMs)
  redis.call('ZADD', Z, 'LT', int(untilMs), member)
end

-- Drops sessions whose time is up (at most 'limit' of them): the check that refuses a new session at a cap
-- stays cheap however full the index is.
local function sweep(limit)
  local due = redis.call('ZRANGEBYSCORE', Z, '-inf', int(now), 'LIMIT', 0, limit)
  for _, name in ipairs(due) do
    local base = prefix .. 'session:{' .. name .. '}'
    local s = loadSession(base)
    local live = {}
    if s then live = prune(base .. ':listeners', base .. ':offers', base .. ':answers') end
    if s and (holderLive(s) or #live > 0) then
      local nextMs = nil
      if holderLive(s) then nextMs = tonumber(s.hs) + holderTimeout end
      for _, l in ipairs(live) do nextMs = math.min(nextMs or math.huge, l.seen + listenerTimeout) end
      redis.call('ZADD', Z, int(nextMs), name)
    else
      erase(name, s)
    end
  end
end

-- The session, created when missing and charged to the caller's address; nil and the refusal at a cap.
local function findOrCreate(byPage)
  local s = loadSession(S)
  if s then return s end
  local function atLimit()
    if (tonumber(redis.call('HGET', ORIGINS, caller)) or 0) >= maxPerAddress then return true end
    return byPage and (tonumber(redis.call('HGET', PAGE_ORIGINS, caller)) or 0) >= maxPagePerAddress
  end
  if atLimit() or redis.call('ZCARD', Z) >= maxSessions then sweep(64) end
  if atLimit() then return nil, 'AddressLimit' end
  if redis.call('ZCARD', Z) >= maxSessions then return nil, 'ServiceUnavailable' end
  redis.call('HSET', S, 'p', '0', 'e', '0', 'n', '0', 'rb', '0', 'o', caller, 'pg', byPage and '1' or '0')
  redis.call('HINCRBY', ORIGINS, caller, 1)
  if byPage then redis.call('HINCRBY', PAGE_ORIGINS, caller, 1) end
  redis.call('ZADD', Z, int(now + listenerTimeout), member)
  return loadSession(S)
end

local function resetNegotiations()
  local flat = redis.call('HGETALL', L)
  for i = 1, #flat, 2 do
    local l = decode(flat[i], flat[i + 1])
    if l.seen ~= nil then
      charge(-(l.ob + l.ab))
      l.seq, l.buf, l.ans, l.lis, l.ob, l.ab = 0, 0, false, false, 0, 0
      save(L, l)
    end
  end
  redis.call('DEL', O, A)
end

local function installHolder(s, address, token)
  s.ha, s.ht, s.hs, s.p = address, token, int(now), '0'
  s.e = int(redis.call('INCR', EPOCH))
  redis.call('HSET', S, 'ha', s.ha, 'ht', s.ht, 'hs', s.hs, 'p', '0', 'e', s.e)
  if s.pg == '1' then
    -- A plug-in of the studio holds it now: it no longer counts as a stranger's empty session.
    s.pg = '0'
    redis.call('HSET', S, 'pg', '0')
    uncount(PAGE_ORIGINS, s.o)
  end
  resetNegotiations()
end

local function seenHolder(s, address)
  s.ha, s.hs = address, int(now)
  redis.call('HSET', S, 'ha', address, 'hs', s.hs)
end

local function claim(s, token, address)
  if s.hs ~= nil and token ~= '' and s.ht ~= nil and s.ht ~= '' then
    -- The session token names the holder wherever its requests come from.
    if sameSecret(s.ht, token) then seenHolder(s, address); return nil end
    if holderLive(s) then return 'SessionInUse' end
    installHolder(s, address, '')
    return nil
  end
  if holderLive(s) then
    if s.ha ~= address then return 'SessionInUse' end
    seenHolder(s, address)
    return nil
  end
  if s.hs ~= nil and s.ha == address then seenHolder(s, address); return nil end
  installHolder(s, address, '')
  return nil
end

local function checkTokenless(s, address)
  if holderLive(s) and s.ht ~= nil and s.ht ~= '' then return 'MissingToken' end
  return claim(s, '', address)
end

local function checkToken(s, token, address)
  if holderLive(s) then
    if s.ht == nil or s.ht == '' then
      if s.ha ~= address then return 'SessionInUse' end
      s.ht = token
      redis.call('HSET', S, 'ht', token)
    elseif not sameSecret(s.ht, token) then
      if s.ha == address then return 'InvalidToken' end
      return 'SessionInUse'
    end
    seenHolder(s, address)
    return nil
  end
  if s.hs ~= nil and s.ha == address and (s.ht == nil or s.ht == '') then
    s.ht = token
    redis.call('HSET', S, 'ht', token)
    seenHolder(s, address)
    return nil
  end
  installHolder(s, address, token)
  return nil
end

local function holderTouched() touch(now + holderTimeout) end
local function listenerTouched() touch(now + listenerTimeout) end

-- The session of a request of the token holder (or of a plug-in streaming without a token).
local function sessionOfTokenHolder(token, address)
  local s, refusal = findOrCreate(false)
  if not s then return nil, refusal end
  local problem
  if token == '' then problem = checkTokenless(s, address) else problem = checkToken(s, token, address) end
  if problem then return nil, problem end
  holderTouched()
  return s
end

-- A listener of a session this machine may stream, for the plug-in's per-listener requests.
local function listenerForPlugin(id, token, address)
  local s = loadSession(S)
  if not s then return nil, 'ListenerNotFound' end
  local problem = claim(s, token, address)
  if problem then return nil, problem end
  holderTouched()
  local l = find(prune(L, O, A), id)
  if not l then return nil, 'ListenerNotFound' end
  return l, s
end

-- A listener page proving its key.
local function authenticate(id, key)
  local s = loadSession(S)
  if not s then return nil, 'ListenerNotFound' end
  local l = find(prune(L, O, A), id)
  if not l then return nil, 'ListenerNotFound' end
  if not sameSecret(l.key, key) then return nil, 'InvalidListenerKey' end
  return l, s
end
)lua";

// Every session script is the prologue followed by a body, so the body can use the prologue's
// locals and helpers. args holds ARGV from the 13th on, so "args 1" in the comments below means
// ARGV[13]. The joined text is what gets hashed, so each script has its own EVALSHA digest.
std::string script (std::string_view body)
{
    return std::string (prologue) + std::string (body);
}

// args 1: address, 2: the new token.
const RedisScript issueTokenScript (script (R"lua(
local s, refusal = findOrCreate(false)
if not s then return {refusal} end
if holderLive(s) and s.ha ~= args[1] then return {'SessionInUse'} end
installHolder(s, args[1], args[2])
redis.call('HSET', S, 'rb', '0', 'rv', '', 'rd', '')
holderTouched()
return {'ok'}
)lua"));

// args 1: token, 2: address, 3: buffer, 4: version, 5: host.
const RedisScript reportScript (script (R"lua(
local s, refusal = sessionOfTokenHolder(args[1], args[2])
if not s then return {refusal} end
redis.call('HSET', S, 'rb', args[3], 'rv', args[4], 'rd', args[5])
return {'ok'}
)lua"));

// args 1: token, 2: address, 3: "1" paused or "0".
const RedisScript pauseScript (script (R"lua(
local s, refusal = sessionOfTokenHolder(args[1], args[2])
if not s then return {refusal} end
redis.call('HSET', S, 'p', args[3])
return {'ok'}
)lua"));

// args 1: token, 2: address.
const RedisScript endScript (script (R"lua(
local s = loadSession(S)
if not s then return {'ok'} end
local problem
if args[1] == '' then problem = checkTokenless(s, args[2]) else problem = checkToken(s, args[1], args[2]) end
if problem then return {problem} end
redis.call('HDEL', S, 'ha', 'ht', 'hs')
redis.call('HSET', S, 'p', '0', 'rb', '0', 'rv', '', 'rd', '')
resetNegotiations()
if #prune(L, O, A) == 0 then erase(member, s) end
return {'ok'}
)lua"));

// args 1: token, 2: address. Reply: ok, paused, then id, hasOffer, hasAnswer, listening per listener.
const RedisScript tableScript (script (R"lua(
local s, refusal = findOrCreate(false)
if not s then return {refusal} end
local problem = claim(s, args[1], args[2])
if problem then return {problem} end
holderTouched()
local reply = {'ok', tonumber(s.p)}
for _, l in ipairs(prune(L, O, A)) do
  reply[#reply + 1] = l.id
  reply[#reply + 1] = l.seq ~= 0 and 1 or 0
  reply[#reply + 1] = l.ans and 1 or 0
  reply[#reply + 1] = (l.ans and l.lis) and 1 or 0
end
return reply
)lua"));

// args 1: listener id, 2: token, 3: address, 4: the offer (JSON), 5: buffer, 6: the offer's size.
const RedisScript offerScript (script (R"lua(
local l, s = listenerForPlugin(args[1], args[2], args[3])
if not l then return {s} end
local bytes = tonumber(args[6])
if not budgetAllows(bytes, l.ob + l.ab) then return {'ServiceUnavailable'} end
charge(bytes - l.ob - l.ab)
l.seq = redis.call('INCR', SEQ)
l.buf = tonumber(args[5])
l.ans, l.lis, l.ob, l.ab = false, false, bytes, 0
save(L, l)
redis.call('HSET', O, l.id, args[4])
redis.call('HDEL', A, l.id)
return {'ok'}
)lua"));

// args 1: listener id, 2: token, 3: address. Reply: ok, the answer (JSON).
const RedisScript answerOfScript (script (R"lua(
local l, s = listenerForPlugin(args[1], args[2], args[3])
if not l then return {s} end
local answer = redis.call('HGET', A, l.id)
if not l.ans or not answer then return {'NoAnswer'} end
return {'ok', answer}
)lua"));

// args 1: listener id, 2: token, 3: address.
const RedisScript dropScript (script (R"lua(
local l, s = listenerForPlugin(args[1], args[2], args[3])
if not l then return {s} end
removeListener(L, O, A, l)
return {'ok'}
)lua"));

// args 1: address. Reply: 1 when a live holder at that address streams the id.
const RedisScript heldByScript (script (R"lua(
local s = loadSession(S)
if s and holderLive(s) and s.ha == args[1] then return 1 end
return 0
)lua"));

// args 1: the new listener's id, 2: its key. Reply: ok; or "taken" when the id exists (the caller draws
// again).
const RedisScript joinScript (script (R"lua(
local s, refusal = findOrCreate(true)
if not s then return {refusal} end
local live = prune(L, O, A)
if #live >= maxListeners then return {'SessionFull'} end
-- One address may not take every seat: a stranger with the link could otherwise keep the studio's listeners
-- out by joining and polling now and then.
local seats = 0
for _, l in ipairs(live) do
  if l.addr == caller then seats = seats + 1 end
end
if seats >= maxSeatsPerAddress then return {'SessionFull'} end
if redis.call('HEXISTS', L, args[1]) == 1 then return {'taken'} end
local order = redis.call('HINCRBY', S, 'n', 1)
save(L, {id = args[1], seen = now, seq = 0, buf = 0, ans = false, lis = false, order = order, ob = 0, ab = 0,
         addr = caller, key = args[2]})
listenerTouched()
return {'ok'}
)lua"));

// args 1: listener id, 2: key. Reply: ok, state (0 offline, 1 live, 2 paused), buffer, offer number, epoch,
// and the pending offer (JSON) or "".
const RedisScript visitScript (script (R"lua(
local l, s = authenticate(args[1], args[2])
if not l then return {s} end
l.seen = now
save(L, l)
listenerTouched()
local state = 0
if holderLive(s) then
  if s.p == '1' then state = 2 else state = 1 end
end
local buffer = tonumber(s.rb) or 0
if l.seq ~= 0 then buffer = l.buf end
local offer = ''
if l.seq ~= 0 and not l.ans then offer = redis.call('HGET', O, l.id) or '' end
return {'ok', state, buffer, l.seq, tonumber(s.e) or 0, offer}
)lua"));

// args 1: listener id, 2: key, 3: offer number, 4: the answer (JSON), 5: the answer's size.
const RedisScript storeAnswerScript (script (R"lua(
local l, s = authenticate(args[1], args[2])
if not l then return {s} end
l.seen = now
save(L, l)
listenerTouched()
if l.seq == 0 then return {'NoOffer'} end
if int(l.seq) ~= args[3] then return {'OfferSuperseded'} end
local bytes = tonumber(args[5])
if not budgetAllows(bytes, l.ab) then return {'ServiceUnavailable'} end
charge(bytes - l.ab)
l.ans, l.lis, l.ab = true, false, bytes
save(L, l)
redis.call('HSET', A, l.id, args[4])
return {'ok'}
)lua"));

// args 1: listener id, 2: key, 3: "1" listening or "0".
const RedisScript listeningScript (script (R"lua(
local l, s = authenticate(args[1], args[2])
if not l then return {s} end
l.seen = now
l.lis = args[3] == '1'
save(L, l)
listenerTouched()
return {'ok'}
)lua"));

// args 1: listener id, 2: key.
const RedisScript leaveScript (script (R"lua(
local l, s = authenticate(args[1], args[2])
if not l then return {s} end
removeListener(L, O, A, l)
if redis.call('HLEN', L) == 0 and not holderLive(s) then erase(member, s) end
return {'ok'}
)lua"));

// args 1: listener id, 2: key. Reply: 1 when the key is that of a live listener.
const RedisScript isListenerScript (script (R"lua(
local v = redis.call('HGET', L, args[1])
if not v then return 0 end
local l = decode(args[1], v)
if l.seen ~= nil and now - l.seen < listenerTimeout and sameSecret(l.key, args[2]) then return 1 end
return 0
)lua"));

// Sweeps what has expired. Reply: nothing.
const RedisScript sweepScript (script (R"lua(
sweep(1000)
return 0
)lua"));

// Counts the live listeners of every session (tests and diagnostics only: it walks the whole index).
const RedisScript countListenersScript (script (R"lua(
local count = 0
for _, name in ipairs(redis.call('ZRANGE', Z, 0, -1)) do
  local flat = redis.call('HGETALL', prefix .. 'session:{' .. name .. '}:listeners')
  for i = 1, #flat, 2 do
    local l = decode(flat[i], flat[i + 1])
    if l.seen ~= nil and now - l.seen < listenerTimeout then count = count + 1 end
  end
end
return count
)lua"));

// Error replies from Redis never reach here, because run turns them into nullopt. Only the words
// the scripts return are read.
StoreError errorNamed (const RedisValue& reply)
{
    // Takes the first element of an array reply or the text of a plain one. For an integer reply
    // such as isHeldBy's, the text is empty, so the result is StoreUnavailable.
    const std::string& word = reply.kind == RedisValue::Kind::Array && ! reply.elements.empty()
                                  ? reply.elements[0].text
                                  : reply.text;
    static const std::pair<std::string_view, StoreError> words[] = {
        {"ok", StoreError::None},
        {"SessionInUse", StoreError::SessionInUse},
        {"ServiceUnavailable", StoreError::ServiceUnavailable},
        {"MissingToken", StoreError::MissingToken},
        {"InvalidToken", StoreError::InvalidToken},
        {"ListenerNotFound", StoreError::ListenerNotFound},
        {"InvalidListenerKey", StoreError::InvalidListenerKey},
        {"NoAnswer", StoreError::NoAnswer},
        {"NoOffer", StoreError::NoOffer},
        {"OfferSuperseded", StoreError::OfferSuperseded},
        {"SessionFull", StoreError::SessionFull},
        {"AddressLimit", StoreError::AddressLimit},
    };
    for (const auto& [name, error] : words)
        if (word == name)
            return error;
    // Any word missing from the table maps here. This includes "taken", which is why join checks
    // for it before calling errorNamed.
    return StoreError::StoreUnavailable;
}

std::string encodeBundle (const SdpBundle& bundle)
{
    // Stored as a JSON object with "sdp" and "candidates". decodeBundle reads the same layout
    // back.
    return Json{{"sdp", bundle.sdp}, {"candidates", bundle.candidates}}.dump();
}

// A reading that tolerates gaps: a missing "sdp" gives an empty string, and candidates that are
// not strings are skipped. Only text that is not a JSON object gives nullopt.
std::optional<SdpBundle> decodeBundle (const std::string& text)
{
    auto json = parseJson (text);
    if (! json || ! json->is_object())
        return std::nullopt;
    SdpBundle bundle;
    bundle.sdp = json->value ("sdp", "");
    if (auto it = json->find ("candidates"); it != json->end() && it->is_array())
        for (const auto& candidate : *it)
            if (candidate.is_string())
                bundle.candidates.push_back (candidate.get<std::string>());
    return bundle;
}

std::int64_t integerAt (const RedisValue& reply, std::size_t index)
{
    // A missing position or a Text element gives 0, which the callers read as false or as an
    // absent number.
    return index < reply.elements.size() ? reply.elements[index].integer : 0;
}

const std::string& textAt (const RedisValue& reply, std::size_t index)
{
    // A missing position returns this static empty string, so the reference stays valid. Otherwise
    // the reference points into reply and is valid only while reply lives.
    static const std::string empty;
    return index < reply.elements.size() ? reply.elements[index].text : empty;
}

} // namespace

RedisStore::RedisStore (RedisClient& redisToUse, const Clock& clockToUse, RandomSource& randomToUse,
                        StoreLimits limitsToUse, std::string prefixToUse)
    : redis (redisToUse), clock (clockToUse), random (randomToUse), limits (limitsToUse),
      prefix (std::move (prefixToUse))
{
}

std::string RedisStore::sessionKey (std::string_view studioId) const
{
    // The studio id appears only as its SHA-256 hex. The braces form a Redis hash tag, so a
    // session's four keys hash to the same slot.
    return prefix + "session:{" + sha256Hex (studioId) + "}";
}

std::optional<RedisValue> RedisStore::runSession (const RedisScript& code, std::string_view studioId,
                                                  std::string_view address,
                                                  std::vector<std::string_view> arguments) const
{
    // This digest is also ARGV[6], the session's member in the index. Erase and sweep rebuild the
    // key names from it together with the prefix.
    const std::string name = sha256Hex (studioId);
    const std::string base = prefix + "session:{" + name + "}";
    const std::string listeners = base + ":listeners", offers = base + ":offers", answers = base + ":answers";
    const std::string index = prefix + "sessions", offerSeq = prefix + "offer-seq", epoch = prefix + "epoch";
    const std::string sdp = prefix + "sdp-bytes", origins = prefix + "origins",
                      pageOrigins = prefix + "page-origins";
    // Times stored in Redis come from the calling instance's wall clock, and scripts run by other
    // instances compare them against theirs, so a steady clock would not do.
    const std::string now = std::to_string (clock.wallClockMillis());
    const std::string holderTimeout = std::to_string (limits.holderTimeoutMs);
    const std::string listenerTimeout = std::to_string (limits.listenerTimeoutMs);
    const std::string maxSessions = std::to_string (limits.maxSessions);
    const std::string maxListeners = std::to_string (limits.maxListenersPerSession);
    const std::string perAddress = std::to_string (limits.maxSessionsPerAddress);
    const std::string pagePerAddress = std::to_string (limits.maxHolderlessSessionsPerAddress);
    const std::string seatsPerAddress = std::to_string (limits.maxListenersPerAddress);
    const std::string maxSdp = std::to_string (limits.maxStoredSdpBytes);
    // Address keys are named by their digest: an address is one field of a hash, never part of a key name.
    const std::string caller = address.empty() ? std::string() : sha256Hex (addressKeyOf (address));

    // The order must match ARGV 1 to 12 in the prologue: now, the two time-outs, the two caps, the
    // name, the prefix, the three per-address caps, the description budget, and the caller. For
    // example, swapping name and prefix would make erase and sweep build wrong key names.
    std::vector<std::string_view> all{now,    holderTimeout, listenerTimeout, maxSessions,    maxListeners,
                                      name,   prefix,        perAddress,      pagePerAddress, seatsPerAddress,
                                      maxSdp, caller};
    all.insert (all.end(), arguments.begin(), arguments.end());
    // The keys follow KEYS 1 to 10 in the prologue's order. The strings they view live until run
    // returns.
    return redis.run (
        code, {base, listeners, offers, answers, index, offerSeq, epoch, sdp, origins, pageOrigins}, all);
}

//==============================================================================================================
// The plug-in's side

Outcome<std::string> RedisStore::issueControlToken (std::string_view studioId, std::string_view address)
{
    // The token is drawn before the script runs and returned only on "ok". The script creates the
    // session when missing, which may be refused at a cap, and answers SessionInUse when a live
    // holder sits at another address. Otherwise it installs this address with the new token,
    // advances the epoch, resets every listener's negotiation and clears the report.
    const auto token = randomHex (random, secretBytes);
    // The address goes in twice: once hashed as the caller, for the per-address counts, and once
    // raw as args 1, stored as the holder's address.
    auto reply = runSession (issueTokenScript, studioId, address, {address, token});
    if (! reply)
        return Outcome<std::string>::refused (StoreError::StoreUnavailable);
    if (auto error = errorNamed (*reply); error != StoreError::None)
        return Outcome<std::string>::refused (error);
    return {StoreError::None, token};
}

namespace
{
Outcome<Done> doneOrRefused (const std::optional<RedisValue>& reply)
{
    // nullopt covers both an unreachable Redis and a script that Redis refused to run.
    if (! reply)
        return Outcome<Done>::refused (StoreError::StoreUnavailable);
    if (auto error = errorNamed (*reply); error != StoreError::None)
        return Outcome<Done>::refused (error);
    return {};
}
} // namespace

Outcome<Done> RedisStore::reportSession (std::string_view studioId, std::string_view token,
                                         std::string_view address, const SessionReport& report)
{
    // A negative buffer is stored as 0. The script creates the session when missing and checks the
    // token; an empty token takes the tokenless path, which answers MissingToken while a live
    // holder has a token. It then refreshes the holder's last-seen time and its time in the index
    // before storing the report.
    const auto buffer = std::to_string (std::max (0, report.bufferMs));
    return doneOrRefused (runSession (reportScript, studioId, address,
                                      {token, address, buffer, report.pluginVersion, report.daw}));
}

Outcome<Done> RedisStore::setPaused (std::string_view studioId, std::string_view token,
                                     std::string_view address, bool paused)
{
    // Uses the same holder check as reportSession. visit reads the stored flag and reports Paused
    // to listeners while the holder is live.
    return doneOrRefused (runSession (pauseScript, studioId, address, {token, address, paused ? "1" : "0"}));
}

Outcome<Done> RedisStore::endSession (std::string_view studioId, std::string_view token,
                                      std::string_view address)
{
    // A missing session answers ok, so ending twice does no harm. After the check the holder
    // fields go and every negotiation is reset. The session is erased only when no live listener
    // remains; otherwise its listeners see Offline.
    return doneOrRefused (runSession (endScript, studioId, address, {token, address}));
}

Outcome<ListenerTable> RedisStore::listenerTable (std::string_view studioId, std::string_view token,
                                                  std::string_view address)
{
    // The script checks through claim: the stored token is accepted from any address, and without
    // a token only the live holder's address is. A holder that has timed out is replaced by the
    // caller with an empty token.
    auto reply = runSession (tableScript, studioId, address, {token, address});
    if (! reply)
        return Outcome<ListenerTable>::refused (StoreError::StoreUnavailable);
    if (auto error = errorNamed (*reply); error != StoreError::None)
        return Outcome<ListenerTable>::refused (error);
    ListenerTable table;
    table.paused = integerAt (*reply, 1) != 0;
    // After "ok" and paused, each listener takes four entries: id, has offer, has answer and
    // listening. With 10 elements, i runs 2 and 6, and the test i + 3 < size stops a partial group
    // from being read.
    for (std::size_t i = 2; i + 3 < reply->elements.size(); i += 4)
        table.listeners.push_back ({textAt (*reply, i), integerAt (*reply, i + 1) != 0,
                                    integerAt (*reply, i + 2) != 0, integerAt (*reply, i + 3) != 0});
    return {StoreError::None, std::move (table)};
}

Outcome<Done> RedisStore::storeOffer (std::string_view studioId, std::string_view listenerId,
                                      std::string_view token, std::string_view address, SdpBundle offer,
                                      int bufferMs)
{
    // The size charged is SessionStore::sizeOf, not the JSON length. The budget frees the
    // listener's current offer and answer first: with 900 stored, 300 + 100 held by this listener
    // and 450 new, 900 − 400 + 450 = 950 must fit. The offer number comes from one counter shared
    // by every session, and any earlier answer and listening flag are cleared.
    const auto encoded = encodeBundle (offer);
    const auto buffer = std::to_string (std::max (0, bufferMs));
    const auto bytes = std::to_string (SessionStore::sizeOf (offer));
    return doneOrRefused (
        runSession (offerScript, studioId, address, {listenerId, token, address, encoded, buffer, bytes}));
}

Outcome<SdpBundle> RedisStore::answerOf (std::string_view studioId, std::string_view listenerId,
                                         std::string_view token, std::string_view address)
{
    auto reply = runSession (answerOfScript, studioId, address, {listenerId, token, address});
    if (! reply)
        return Outcome<SdpBundle>::refused (StoreError::StoreUnavailable);
    if (auto error = errorNamed (*reply); error != StoreError::None)
        return Outcome<SdpBundle>::refused (error);
    // A stored answer that is not a JSON object is reported as NoAnswer, the same as a missing
    // one.
    auto answer = decodeBundle (textAt (*reply, 1));
    if (! answer)
        return Outcome<SdpBundle>::refused (StoreError::NoAnswer);
    return {StoreError::None, std::move (*answer)};
}

Outcome<Done> RedisStore::dropListener (std::string_view studioId, std::string_view listenerId,
                                        std::string_view token, std::string_view address)
{
    // Removes the listener's record, offer and answer and returns their bytes to the budget. The
    // session itself stays, even when it is left empty.
    return doneOrRefused (runSession (dropScript, studioId, address, {listenerId, token, address}));
}

bool RedisStore::isHeldBy (std::string_view studioId, std::string_view address) const
{
    // The caller is left empty because the script only reads the session, and the address it
    // checks travels as args 1. The reply is a bare integer, and an unreachable Redis gives false.
    auto reply = runSession (heldByScript, studioId, {}, {address});
    return reply && reply->integer == 1;
}

//==============================================================================================================
// The listener page's side

Outcome<JoinedListener> RedisStore::join (std::string_view studioId, std::string_view address)
{
    // "taken" means the drawn id matches a listener still live, since expired ones are pruned
    // first. After eight such draws the join is refused as StoreUnavailable.
    for (int attempt = 0; attempt < 8; ++attempt)
    {
        JoinedListener listener{randomHex (random, listenerIdBytes), randomHex (random, secretBytes)};
        // The script creates the session as page-opened, counted against the per-address page cap.
        // It answers SessionFull when either the session's seats or this address's seats are all
        // used. The joining order comes from the session's counter n.
        auto reply = runSession (joinScript, studioId, address, {listener.listenerId, listener.listenerKey});
        if (! reply)
            return Outcome<JoinedListener>::refused (StoreError::StoreUnavailable);
        if (textAt (*reply, 0) == "taken")
            continue;
        if (auto error = errorNamed (*reply); error != StoreError::None)
            return Outcome<JoinedListener>::refused (error);
        return {StoreError::None, std::move (listener)};
    }
    return Outcome<JoinedListener>::refused (StoreError::StoreUnavailable);
}

Outcome<ListenerView> RedisStore::visit (std::string_view studioId, std::string_view listenerId,
                                         std::string_view key)
{
    // Listener scripts authenticate by id and key, so no caller address is needed. The visit
    // refreshes the listener's last-seen time and its time in the index.
    auto reply = runSession (visitScript, studioId, {}, {listenerId, key});
    if (! reply)
        return Outcome<ListenerView>::refused (StoreError::StoreUnavailable);
    if (auto error = errorNamed (*reply); error != StoreError::None)
        return Outcome<ListenerView>::refused (error);
    ListenerView view;
    const auto state = integerAt (*reply, 1);
    // 1 and 2 come from a live holder's pause flag, and any other number reads as Offline.
    view.state = state == 1 ? SessionState::Live : state == 2 ? SessionState::Paused : SessionState::Offline;
    // The buffer is the one sent with this listener's offer when there is one, and otherwise the
    // plug-in's reported buffer.
    view.bufferMs = static_cast<int> (integerAt (*reply, 2));
    view.offerSeq = static_cast<std::uint64_t> (integerAt (*reply, 3));
    view.sessionEpoch = static_cast<std::uint64_t> (integerAt (*reply, 4));
    // The offer is sent only while it is unanswered. One that fails to decode leaves pendingOffer
    // empty.
    if (const auto& offer = textAt (*reply, 5); ! offer.empty())
        view.pendingOffer = decodeBundle (offer);
    return {StoreError::None, std::move (view)};
}

Outcome<Done> RedisStore::storeAnswer (std::string_view studioId, std::string_view listenerId,
                                       std::string_view key, std::uint64_t offerSeq, SdpBundle answer)
{
    // The script compares this decimal text with the current offer number. Answering offer 7 after
    // the plug-in has sent offer 9 gives OfferSuperseded, and a listener with no offer, or one
    // reset by a new holder, gets NoOffer. The last-seen time is refreshed even when the answer is
    // refused.
    const auto sequence = std::to_string (offerSeq);
    const auto encoded = encodeBundle (answer);
    const auto bytes = std::to_string (SessionStore::sizeOf (answer));
    // Only the bytes of the previous answer are freed before the budget test, because the offer
    // stays stored.
    return doneOrRefused (
        runSession (storeAnswerScript, studioId, {}, {listenerId, key, sequence, encoded, bytes}));
}

Outcome<Done> RedisStore::setListening (std::string_view studioId, std::string_view listenerId,
                                        std::string_view key, bool listening)
{
    // listenerTable reports this flag only for a listener that has answered.
    return doneOrRefused (
        runSession (listeningScript, studioId, {}, {listenerId, key, listening ? "1" : "0"}));
}

Outcome<Done> RedisStore::leave (std::string_view studioId, std::string_view listenerId, std::string_view key)
{
    // The session is erased when no listener record is left and its holder is not live.
    return doneOrRefused (runSession (leaveScript, studioId, {}, {listenerId, key}));
}

bool RedisStore::isListener (std::string_view studioId, std::string_view listenerId,
                             std::string_view key) const
{
    // Reads one record and neither prunes it nor refreshes it. "Live" means seen within the
    // listener time-out.
    auto reply = runSession (isListenerScript, studioId, {}, {listenerId, key});
    return reply && reply->integer == 1;
}

//==============================================================================================================
// Upkeep

void RedisStore::removeExpired()
{
    // Handles at most 1000 due sessions per call. A session with a live holder or listener is
    // filed again at its next expiry; the rest are erased with their counts and bytes.
    runSession (sweepScript, {}, {}, {});
}

std::size_t RedisStore::sessionCount() const
{
    // Counts sessions that are due but not yet swept as well. An unreachable Redis gives 0.
    const std::string index = prefix + "sessions";
    auto reply = redis.command ({"ZCARD", index});
    return reply ? static_cast<std::size_t> (reply->integer) : 0;
}

std::size_t RedisStore::listenerCount() const
{
    auto reply = runSession (countListenersScript, {}, {}, {});
    return reply ? static_cast<std::size_t> (reply->integer) : 0;
}

std::size_t RedisStore::storedSdpBytes() const
{
    const std::string counter = prefix + "sdp-bytes";
    auto reply = redis.command ({"GET", counter});
    // A missing counter comes back as nil, which is not Text, so the result is 0. The leading "0"
    // leaves the digits' value unchanged, so "0512" gives 512.
    return reply && reply->kind == RedisValue::Kind::Text ? std::stoull ("0" + reply->text) : 0;
}

//==============================================================================================================
// Studio keys

namespace
{
// KEYS 1: the table. ARGV 1: the studio's field, 2: the key's digest, 3: the cap, 4: "1" to bind a free id.
// Reply: "proven", "mismatch", "free" (not bound: binding not asked for), "bound" or "full".
const RedisScript studioKeyScript (R"lua(
local stored = redis.call('HGET', KEYS[1], ARGV[1])
if stored then
  if redis.sha1hex(stored) == redis.sha1hex(ARGV[2]) then return 'proven' end
  return 'mismatch'
end
if ARGV[4] ~= '1' then return 'free' end
if redis.call('HLEN', KEYS[1]) >= tonumber(ARGV[3]) then return 'full' end
redis.call('HSET', KEYS[1], ARGV[1], ARGV[2])
return 'bound'
)lua");
} // namespace

RedisStudioKeys::RedisStudioKeys (RedisClient& redisToUse, std::size_t maxStudiosToKeep, std::string prefix)
    : redis (redisToUse), maxStudios (maxStudiosToKeep), table (std::move (prefix) + "studio-keys")
{
}

// Both the field and the stored value are SHA-256 hex digests, so neither the id nor the key is
// kept as given. The first call only checks, with binding off, so mayBind is asked only for an id
// that looked free.
StudioKeys::Verdict RedisStudioKeys::prove (std::string_view studioId, std::string_view key,
                                            const std::function<bool()>& mayBind)
{
    const auto field = sha256Hex (studioId);
    const auto hash = sha256Hex (key);
    const auto cap = std::to_string (maxStudios);
    auto reply = redis.run (studioKeyScript, {table}, {field, hash, cap, "0"});
    if (! reply)
        return Verdict::Refused;
    if (reply->text == "free")
    {
        // The id is free: the caller's allowance decides, then the binding is tried again at once, so that of
        // two machines binding the id at the same moment one wins and the other is told the key differs.
        if (mayBind && ! mayBind())
            return Verdict::Refused;
        // The script reads the field again before binding. If another machine bound the id in
        // between, this reply is "proven" or "mismatch" instead.
        reply = redis.run (studioKeyScript, {table}, {field, hash, cap, "1"});
        if (! reply)
            return Verdict::Refused;
    }
    if (reply->text == "proven")
        return Verdict::Proven;
    if (reply->text == "bound")
        return Verdict::Bound;
    if (reply->text == "mismatch")
        return Verdict::Mismatch;
    // Covers "full", when the table holds as many studios as the cap, and any other word.
    return Verdict::Refused;
}

std::size_t RedisStudioKeys::size() const
{
    // An unreachable Redis gives 0.
    auto reply = redis.command ({"HLEN", table});
    return reply ? static_cast<std::size_t> (reply->integer) : 0;
}

//==============================================================================================================
// Rate limits

namespace
{
// KEYS 1: the bucket. ARGV 1: now, 2: tokens per second, 3: burst, 4: lifetime of an idle bucket (ms).
// Reply: 1 allowed, 0 refused.
const RedisScript bucketScript (R"lua(
local now, rate, burst = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
local stored = redis.call('HMGET', KEYS[1], 't', 'u')
local tokens, updated = tonumber(stored[1]), tonumber(stored[2])
if tokens == nil or updated == nil then tokens, updated = burst, now end
tokens = math.min(burst, tokens + math.max(0, now - updated) / 1000 * rate)
local allowed = 0
if tokens >= 1 then
  tokens = tokens - 1
  allowed = 1
end
redis.call('HSET', KEYS[1], 't', string.format('%.6f', tokens), 'u', string.format('%d', now))
redis.call('PEXPIRE', KEYS[1], ARGV[4])
return allowed
)lua");
} // namespace

RedisRateLimiter::RedisRateLimiter (RedisClient& redisToUse, const Clock& clockToUse, RateLimit limitToUse,
                                    std::string name, std::string prefix)
    : redis (redisToUse), clock (clockToUse), limit (limitToUse),
      keyPrefix (std::move (prefix) + "rate:" + std::move (name) + ":")
{
}

// The bucket starts full, refills at the rate per second up to the burst, and each allowed request
// takes one token. Example: with rate 2, a bucket at 0 tokens updated 300 ms ago holds 0.6, so the
// request is refused and 0.6 is stored.
bool RedisRateLimiter::allow (std::string_view address)
{
    // A rate of zero or less turns the limit off.
    if (limit.perSecond <= 0)
        return true;
    // A full bucket is the same as none: an idle bucket may go once it has refilled (plus a minute's margin
    // for instance clocks that run apart from Redis's).
    const auto refillMs = static_cast<std::int64_t> (std::ceil (limit.burst / limit.perSecond * 1000.0));
    // Buckets are named by the address's digest, so the address itself never appears in a key
    // name.
    const std::string key = keyPrefix + sha256Hex (address);
    const std::string now = std::to_string (clock.wallClockMillis());
    const std::string rate = std::to_string (limit.perSecond), burst = std::to_string (limit.burst);
    const std::string lifetime = std::to_string (refillMs + 60'000);
    auto reply = redis.run (bucketScript, {key}, {now, rate, burst, lifetime});
    // When Redis cannot be reached, requests are allowed.
    return ! reply || reply->integer != 0;
}

//==============================================================================================================
// Diagnostic reports

namespace
{
// KEYS 1: the report, 2: the list of references, 3: the bytes of reports kept. ARGV 1: the line, 2: the
// reference, 3: the budget. Reply: "ok", "full" or "exists".
const RedisScript storeReportScript (R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 'exists' end
local bytes = string.len(ARGV[1])
if (tonumber(redis.call('GET', KEYS[3])) or 0) + bytes > tonumber(ARGV[3]) then return 'full' end
redis.call('SET', KEYS[1], ARGV[1])
redis.call('RPUSH', KEYS[2], ARGV[2])
redis.call('INCRBY', KEYS[3], bytes)
return 'ok'
)lua");
} // namespace

RedisReportArchive::RedisReportArchive (RedisClient& redisToUse, std::size_t maxBytesToKeep,
                                        std::string prefixToUse)
    : redis (redisToUse), maxBytes (maxBytesToKeep), prefix (std::move (prefixToUse))
{
}

bool RedisReportArchive::append (std::string_view reference, std::string_view line, std::string& error)
{
    const std::string key = prefix + "report:" + std::string (reference);
    const std::string list = prefix + "reports", bytes = prefix + "report-bytes";
    const std::string budget = std::to_string (maxBytes);
    // The script refuses a reference that already exists and a line that would take the total past
    // the budget. The budget counts line lengths only, and references are appended to the list in
    // arrival order.
    auto reply = redis.run (storeReportScript, {key, list, bytes}, {line, reference, budget});
    // error is written only on refusal and left as it was on success.
    if (! reply)
        error = "Redis cannot be reached";
    else if (reply->text == "full")
        error = "the reports in Redis have reached their budget of " + budget + " bytes";
    else if (reply->text == "exists")
        error = "a report with this reference exists";
    return reply && reply->text == "ok";
}

std::optional<std::string> RedisReportArchive::find (std::string_view reference) const
{
    const std::string key = prefix + "report:" + std::string (reference);
    auto reply = redis.command ({"GET", key});
    // A missing report comes back as nil, which is not Text, so the result is nullopt.
    if (! reply || reply->kind != RedisValue::Kind::Text)
        return std::nullopt;
    return reply->text;
}
} // namespace orvane::service
